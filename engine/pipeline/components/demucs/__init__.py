"""The engine's stem separator entry; see __main__.py."""
