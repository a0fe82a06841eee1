#pragma once

// The one way the configuration file is opened. The start, a reload, the daemon's writers and the Server
// Manager's all reach the file through a TConfStore, and the store through this door: the path is opened
// once and what was opened is judged, never the name again.
//   - A symbolic link is followed to its file and stays a link: a write replaces the file it points to
//     (the temporary file goes beside that file), never the link itself.
//   - A link to nothing is a missing file.
//   - Anything that is not a regular file (a folder, a named pipe, a device) is refused at once: it is
//     opened without blocking and never read.
//   - A regular file is read whole; an empty one (nothing but blanks) is told apart.
//
// Threads: free functions; any thread.

#include <string>

namespace orvex {

enum class TConfFileKind {
  fkText,        // a regular file, read whole
  fkMissing,     // no file at the path (a link to nothing included)
  fkNotAFile,    // something that is not a regular file: refused, never read
  fkUnreadable,  // the file could not be opened or read (error and reason say why)
};

struct TConfFileText {
  TConfFileKind kind = TConfFileKind::fkMissing;
  std::string text;    // fkText: the whole text
  std::string target;  // fkText: the file a write replaces (a link's file; else the path itself)
  int error = 0;       // fkUnreadable: the system error
  std::string reason;  // fkNotAFile / fkUnreadable: why, the end of a sentence ("it is a folder")
  bool Empty() const;  // fkText holding nothing but blanks
};

// Opens fileName once (without blocking), judges what it opened and reads a regular file whole.
TConfFileText OpenConfFile(const std::string& fileName);

}  // namespace orvex
