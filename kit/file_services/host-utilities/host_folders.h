#pragma once
// Where the host utilities find the platform's folders and system tables.
//
// The defaults are read from the environment once, on first use: the home
// folder from the user database (else $HOME), the data folder from
// $XDG_DATA_HOME (else ~/.local/share), the music folder from $XDG_MUSIC_DIR
// (else ~/Music). Tests and hosts may install other folders; the ones in force
// are read whole (a snapshot), so a replacement never tears a reader's view.
// Thread-safe.
#include <memory>
#include <string>
#include <vector>

#include "kit/export.h"

struct CFileUtilHostFolders {
  // The folders of one domain ("user" or "local"); empty when the domain has none.
  struct Domain {
    std::string applicationSupport;
    std::string library;
    std::string music;
  };

  std::string home;       // the user's home folder
  std::string homeTrash;  // the user's trash (files/ and info/ inside)
  Domain user;            // ~/.local/share, ~/.local/share, ~/Music
  Domain local;           // /usr/local/share, /usr/local/share, none
  // Cloud document storage ("CloudStorage" and "Mobile Documents" in each library folder).
  std::vector<std::string> cloudDocumentFolders;
  // The folders that hold the users' home folders ("/home").
  std::vector<std::string> usersFolders;
  // Where the default metadata index looks when a query names no scope (the home folder).
  std::vector<std::string> metadataScopes;
  std::string mountTable = "/proc/self/mountinfo";  // mountinfo format
  std::string blockDevices = "/sys/class/block";    // <device>/removable, partitions under their disk
  std::string revealProgram = "xdg-open";           // started with the folder to show

  // The library folders of all domains, user first; empty ones left out.
  std::vector<std::string> libraryFolders() const;
};

// The defaults as the environment gives them now.
CW_EXPORT CFileUtilHostFolders CFileUtilDefaultHostFolders();
// The folders in force.
CW_EXPORT std::shared_ptr<const CFileUtilHostFolders> CFileUtilGetHostFolders();
// Installs other folders; null goes back to the defaults read at first use.
CW_EXPORT void CFileUtilSetHostFolders(std::shared_ptr<const CFileUtilHostFolders> folders);
