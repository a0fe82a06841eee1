#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/FrennFileLock.h"

namespace orvex {

// In-memory INI file. The whole file is read once at creation; reads and writes work on that copy and
// the file changes only when UpdateFile is called.
//
// Syntax: one item per line; "[Name]" opens a section (a comment may follow it: "[Name] ; note");
// "key=value" sets a key of the current section. Blanks around "=" and at both ends of a line are
// ignored; lines starting with ";" are comments. Every line is kept as the file holds it, its line end
// and a byte-order mark included: a write changes only the lines of the keys and sections it changes
// (new lines take the file's first line end), so the file keeps its form. Section and key names compare
// without regard to ASCII letter case; the first spelling seen is kept. A byte-order mark at the start is
// skipped; lines end at CR, LF or CR LF.
//
// A key that is absent reads as the caller's default; a key that is present with an empty value reads
// as "" from ReadString and as the default from ReadInteger / ReadBool. Integers are decimal, or
// hexadecimal after "0x"; text that is not a number reads as the default. Booleans are written "1"/"0"
// and any non-zero integer reads as true.
//
// Threads: not thread-safe; one thread at a time uses an object (each operation opens its own copy).
class TFrennIniFile {
 public:
  // Reads fileName; a missing file gives an empty object. A file that exists but cannot be read also
  // gives an empty object, with the reason in LoadError; UpdateFile then refuses to write.
  explicit TFrennIniFile(std::string fileName);
  ~TFrennIniFile();
  TFrennIniFile(const TFrennIniFile&) = delete;
  TFrennIniFile& operator=(const TFrennIniFile&) = delete;

  const std::string& GetFileName() const { return FFileName; }
  // The system error of the last read: 0 when the file was read or does not exist.
  int LoadError() const { return FLoadError; }

  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  int ReadInteger(const std::string& section, const std::string& key, int def) const;
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;

  // Writers create the section and key when missing. CR and LF in a name or value are replaced by a
  // blank, so a written value can never start a new line (a new key or section) in the file.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int value);
  void WriteBool(const std::string& section, const std::string& key, bool value);

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  // Key names of one section, in file order (empty when the section is absent).
  std::vector<std::string> ReadSection(const std::string& section) const;
  // Section names in file order.
  std::vector<std::string> ReadSections() const;
  // The last section header or key in file order: its section, and its key ("" for a header). False when
  // the file holds neither.
  bool LastItem(std::string& section, std::string& key) const;
  // Both remove every copy: all headers of the section, every line of the key in them.
  void EraseSection(const std::string& section);
  void DeleteKey(const std::string& section, const std::string& key);
  // Gives section `from` the name `to` in place (its lines and its place in the file stay); nothing when
  // `from` is absent or `to` exists already.
  void RenameSection(const std::string& from, const std::string& to);

  // A name or value as the writers store it: CR and LF replaced by a blank, blanks at both ends removed
  // (what ReadString gives back after WriteString).
  static std::string AsWritten(const std::string& text);

  // Replaces the whole content by the parsed text / gives the content as file text.
  void SetText(const std::string& text);
  std::string GetText() const;

  // Drops the in-memory copy and reads the file again.
  void Reload();

  // One writer at a time, starting from the file as it is: under the file's lock (TFrennFileLock, waited
  // for at most waitMs) reads the file again into this object, lets change alter it and, when change
  // answers true, writes it back (UpdateFile). Answers what change answered. Throws std::runtime_error
  // when the lock was not taken in time or the file could not be read or written; nothing was written
  // then. Every writer of a file that others may write too goes through here, never UpdateFile alone.
  //
  // A write never drops what the writer did not mean to change: the file as read again is compared with
  // this object's copy from before the call (what it last read or wrote), and nothing is written, change
  // is not called and TIniFileChanged is thrown, when
  //   - a section of that copy is missing from the file, or a key of it from a section the file still
  //     holds (another program, such as an editor that saves in place, is half way through writing it;
  //     or another writer deleted the section or the key meanwhile), or
  //   - that copy parsed whole (ParsesWhole) and the file no longer does.
  // The object then keeps its copy from before the call, so trying again is refused the same way until
  // the writer reads the file again (Reload, or a new object) and so takes what it now holds as known.
  bool Edit(const std::function<bool(TFrennIniFile&)>& change, int waitMs = TFrennFileLock::kDefaultWaitMs);

  // The judgement of Edit: what this object (the file as it is now) lost against `known` (what a writer
  // last saw whole): the sections of known it lacks, but those `expectedGone` answers true for (the
  // writer is deleting them itself); the keys of known it lacks in a section it still holds, but those
  // `keyExpectedGone` answers true for (section and key as known spells them); or, when known parsed
  // whole, that this object does not (its keys are then not named: the cut line and those after it lost
  // them). A key is judged like a section: an editor's file cut short at a
  // line end inside a section lost that section's last keys. Answers "" when nothing was lost, else the
  // end of a sentence starting "it " ("no longer holds [A], Password in [B], which were there when it
  // was read"; at most kLostNamed of them are named, then how many more).
  static constexpr int kLostNamed = 8;
  // The names a judgement of what a file lost collects, and the words it says them in (LostSince's).
  class TLostNames {
   public:
    void Note(const std::string& what);
    // "" when nothing was noted and the file is not cut short in a line, else the end of a sentence
    // starting "it ".
    std::string Reason(bool cutInALine) const;

   private:
    std::string FNamed;
    int FCount = 0;
  };
  std::string LostSince(
      const TFrennIniFile& known, const std::function<bool(const std::string&)>& expectedGone = {},
      const std::function<bool(const std::string&, const std::string&)>& keyExpectedGone = {}) const;

  // Whether the text this object last read or was given is whole: it ends at a line end (or is empty), and
  // every line that is not blank is a section header "[...]", a comment (";" or "#") or "key=value" with a
  // key. A file cut short in the middle of a line, as one half written is, is not. After UpdateFile it
  // tells whether the text written is whole (it keeps a line that is none of these verbatim).
  bool ParsesWhole() const { return FWhole; }

  // Writes the whole copy back. The file is written to a temporary file (mode 0600) in the same folder
  // and renamed over the old one, so another process never sees a half-written file; when the name is
  // a symbolic link its target is replaced. When no file can be created in the folder, the file itself
  // is rewritten in place (TFrennFileRewrite: the room reserved first, the old text put back when a
  // write falls short) and the warning handler gets one line, once per process. Throws TIniWriteFailed
  // with the reason when the write failed (that of the rewrite in place when it came to that), and
  // std::runtime_error without touching the file when the last read failed.
  void UpdateFile();
  // The write of UpdateFile: text replaces the regular file `target` (a path that is no link), through a
  // temporary file beside it, or in place when none can be made. Throws TIniWriteFailed as UpdateFile.
  static void WriteText(const std::string& target, const std::string& text);

  // The name UpdateFile gives its temporary file beside `target`: ".<name>.tmp-" and six letters or
  // digits, a hidden name no operator's file is expected to have.
  static std::string TemporaryPattern(const std::string& target);
  // Removes the temporary files that an UpdateFile of fileName left when its process was killed while
  // writing: regular files in the folder of fileName (of its target when it is a symbolic link) with
  // the name above, owned by this account or by the file's owner, and last changed at least minAgeSec
  // ago (a younger one may belong to another process writing now). Answers how many were removed.
  static int RemoveStaleTemporaries(const std::string& fileName, int minAgeSec = 60);

 private:
  // One line of the file as it holds it: written back byte for byte unless a writer changes it.
  enum class TLineKind { lkOther, lkHeader, lkKey };  // lkOther: blank, comment or note, kept verbatim
  struct TLine {
    TLineKind kind = TLineKind::lkOther;
    std::string raw;       // the line without its line end, byte-order mark and blanks included
    std::string eol;       // its line end ("\r\n", "\n", "\r"), or "" for a last line without one
    std::string name;      // lkHeader: the section's name; lkKey: the key's name
    std::string value;     // lkKey
    size_t nameBegin = 0;  // lkHeader: where the name is in raw (a rename changes only that)
    size_t nameEnd = 0;
    size_t valueBegin = 0;  // lkKey: where the value starts in raw (a write changes only what follows)
  };

  static TLine ParseLine(std::string raw, std::string eol, bool inSection);
  // Index of the first key line of `key` in the section (all headers of that name), or npos.
  size_t FindKeyLine(const std::string& section, const std::string& key) const;
  // Calls visit(index) for every line of the section's headers and the lines under them.
  void ForSectionLines(const std::string& section, const std::function<void(size_t)>& visit) const;
  // Inserts a line before index `at` (FLines.size(): at the end) in the file's own line ends; a file
  // that had no final line end still has none.
  void InsertLine(size_t at, TLine line);
  // Removes the lines marked; the last line left keeps a missing final line end.
  void RemoveLines(const std::vector<bool>& gone);

  std::string FFileName;
  int FLoadError = 0;
  // Where the section headers are in FLines, in order (made again after lines are inserted or removed).
  const std::vector<size_t>& Headers() const;

  std::vector<TLine> FLines;  // the whole file, lines before the first section included
  mutable std::vector<size_t> FHeaders;
  mutable bool FHeadersValid = false;
  std::string FEol = "\n";    // the file's line end for new lines: the first it holds
  bool FWhole = true;         // see ParsesWhole
};

// Thrown by TFrennIniFile::Edit when the file as read again under its lock lost sections that the writer
// had read, or no longer parses whole (see Edit): nothing was written.
class TIniFileChanged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by TFrennIniFile::UpdateFile when the file could not be written. FileUnchanged: the file is byte
// for byte as it was, which it always is but when a rewrite in place could not put its old text back.
class TIniWriteFailed : public std::runtime_error {
 public:
  TIniWriteFailed(const std::string& what, bool fileUnchanged)
      : std::runtime_error(what), FFileUnchanged(fileUnchanged) {}
  bool FileUnchanged() const { return FFileUnchanged; }

 private:
  bool FFileUnchanged;
};

// Any thread. Receives the warning of UpdateFile's in-place rewrite; an empty handler drops it.
void SetIniFileWarningHandler(std::function<void(const std::string&)> handler);

// Any thread. observer is called on the reading thread with the section and key of every ReadString,
// ReadInteger, ReadBool and ValueExists of any object from then on; nullptr (the default) calls nothing.
// Lets a test list the keys the program reads.
using TIniReadObserver = void (*)(const std::string& section, const std::string& key);
void SetIniReadObserver(TIniReadObserver observer);

// Opens an in-memory INI object over fileName (owned by the caller).
std::unique_ptr<TFrennIniFile> OpenIniFile(const std::string& fileName);

}  // namespace orvex
