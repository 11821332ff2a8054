#!/usr/bin/env python3
"""Seeds of the projects fuzz target: one file per reader, the first byte picking it."""
import os
import plistlib
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
os.makedirs(out, exist_ok=True)

info = {
    "BundleVersion": 2.0,
    "LastSavedFrom": "Kadro 1.0",
    "ActiveVariant": 2,
    "VariantNames": {"0": "Song", "2": "Song 2"},
    "VariantNamesV2": {"0": "{PROJECT_NAME}", "2": "{PROJECT_NAME} 2"},
    "HasProjectFolder": False,
}
old_info = {"BundleVersion": 1, "VariantNames": {"1": "Song (live)", "10": "x"}}
metadata = {
    "SampleRate": 48000, "BeatsPerMinute": 121.5, "SongKey": "A", "SignatureKey": 3, "Version": 7,
    "AudioFiles": ["/Old/Song.kadrox/Media/Audio Files/a.wav", "Audio Files/b.wav", "Media/c.wav", "~/d.wav"],
    "PlaybackFiles": ["Playback/p.wav"], "VideoFiles": ["Movie Files/v.mov"], "ImpulsResponsesFiles": ["../r.wav"],
}
storage = {"CFileRef_URL": "file:///Music/Takes/Song.wav", "CFilePathStorage_RelativePath": "Takes/Song.wav"}
content = {"CFilePathStorage_RelativePath": "KADRO_CONTENT/Samples/Drums/"}

seeds = {
    "info-binary": b"\x00" + plistlib.dumps(info, fmt=plistlib.FMT_BINARY),
    "info-xml-v1": b"\x00" + plistlib.dumps(old_info, fmt=plistlib.FMT_XML),
    "metadata-binary": b"\x01" + plistlib.dumps(metadata, fmt=plistlib.FMT_BINARY),
    "metadata-xml": b"\x01" + plistlib.dumps(metadata, fmt=plistlib.FMT_XML),
    "storage-binary": b"\x02" + plistlib.dumps(storage, fmt=plistlib.FMT_BINARY),
    "storage-content": b"\x02" + plistlib.dumps(content, fmt=plistlib.FMT_BINARY),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
