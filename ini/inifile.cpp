// INI files: the reader (ini_gets, ini_getl, ini_getsection, ini_getkey)
// and the writer (ini_puts, ini_putl). Every call opens the file, reads or
// rewrites it and closes it; nothing is cached and nothing is logged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "ini/replace.h"
#include "xap/descriptor.h"
#include "xap/ini.h"
#include "xap/text.h"

namespace {

// One line, line end and terminator included. fgets reads a longer line
// in pieces of kLineSize - 1 characters, so the line limit is 510
// characters before the line end.
constexpr int kLineSize = 512;

struct FileCloser {
  void operator()(std::FILE *fp) const noexcept { std::fclose(fp); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A blank is any character of code 1 to 32; bytes of 0x80 and above are
// never blanks.
constexpr bool isblank_byte(char c) {
  return c != '\0' && static_cast<unsigned char>(c) <= ' ';
}

// Section and key names match over their exact length, without regard to
// the case of A to Z.
using xap::equalsNoCase;

constexpr std::string_view view(const char *text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

char *skipleading(char *str) {
  assert(str != nullptr);
  while (isblank_byte(*str)) ++str;
  return str;
}

// Moves back over characters of code 0 to 32, never below base.
char *skiptrailing(char *str, const char *base) {
  assert(str != nullptr);
  assert(base != nullptr);
  while (str > base && static_cast<unsigned char>(str[-1]) <= ' ') --str;
  return str;
}

char *striptrailing(char *str) {
  char *end = skiptrailing(std::strchr(str, '\0'), str);
  assert(end != nullptr);
  *end = '\0';
  return str;
}

// strncpy that always terminates: at most maxlen - 1 characters, the rest
// of the maxlen bytes filled with terminators.
char *save_strncpy(char *dest, const char *source, size_t maxlen) {
  assert(maxlen != 0);
  std::strncpy(dest, source, maxlen);
  dest[maxlen - 1] = '\0';
  return dest;
}

// The "]" that ends the header name, when text (a line from its first
// non-blank character) is a section header; null otherwise.
char *header_end(char *text) {
  return *text == '[' ? std::strchr(text, ']') : nullptr;
}

// The separator of a key line: the first "=", or the first ":" in a line
// without "="; null when there is neither.
char *separator(char *text) {
  char *sep = std::strchr(text, '=');
  return sep != nullptr ? sep : std::strchr(text, ':');
}

bool is_header_named(char *text, std::string_view name) {
  char *end = header_end(text);
  return end != nullptr &&
         equalsNoCase({text + 1, static_cast<size_t>(end - text - 1)}, name);
}

bool is_key_line(char *text, std::string_view key) {
  char *sep = separator(text);
  return sep != nullptr &&
         equalsNoCase(
             {text, static_cast<size_t>(skiptrailing(sep, text) - text)}, key);
}

// Looks up, from the file's current position, the value of Key in Section
// (both numbers -1), the name of header number idxSection, or the key line
// number idxKey of Section. A null or empty Section is the part above the
// first header. true when something was copied into Buffer.
bool getkeystring(const File &fp, const char *Section, const char *Key,
                  int idxSection, int idxKey, char *Buffer, int BufferSize) {
  assert(fp);
  char LocalBuffer[kLineSize];
  const std::string_view section = view(Section);

  if (!section.empty() || idxSection >= 0) {
    int idx = -1;
    for (;;) {
      if (std::fgets(LocalBuffer, kLineSize, fp.get()) == nullptr) return false;
      char *sp = skipleading(LocalBuffer);
      char *ep = header_end(sp);
      if (ep == nullptr) continue;
      if (equalsNoCase({sp + 1, static_cast<size_t>(ep - sp - 1)}, section)) {
        break;
      }
      if (++idx == idxSection) {
        assert(*ep == ']');
        *ep = '\0';
        save_strncpy(Buffer, sp + 1, static_cast<size_t>(BufferSize));
        return true;
      }
    }
    // An enumeration gives no name, so only an empty header name matches:
    // it ends the enumeration.
    if (idxSection >= 0) return false;
  }

  assert(Key != nullptr || idxKey >= 0);
  const std::string_view key = view(Key);
  int idx = -1;
  char *sp;
  char *ep;
  for (;;) {
    if (std::fgets(LocalBuffer, kLineSize, fp.get()) == nullptr) return false;
    sp = skipleading(LocalBuffer);
    if (*sp == '[') return false;  // the next section begins, header or not
    if (*sp == ';' || *sp == '#') continue;
    ep = separator(sp);
    if (ep == nullptr) continue;
    if (equalsNoCase({sp, static_cast<size_t>(skiptrailing(ep, sp) - sp)},
                     key)) {
      break;
    }
    if (++idx == idxKey) {
      striptrailing(sp);
      save_strncpy(Buffer, sp, static_cast<size_t>(BufferSize));
      return true;
    }
  }
  if (idxKey >= 0) return false;  // an empty key name ends the enumeration

  assert(*ep == '=' || *ep == ':');
  char *value = striptrailing(skipleading(ep + 1));
  const size_t length = std::strlen(value);
  // Quotes are removed once; a lone quote is both the first and the last.
  if (length > 0 && value[0] == '"' && value[length - 1] == '"') {
    value[length - 1] = '\0';
    ++value;
  }
  save_strncpy(Buffer, value, static_cast<size_t>(BufferSize));
  return true;
}

// --- writer ---------------------------------------------------------------

bool has_linebreak(const char *text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// A key line whose first non-blank character is "[" reads as a section
// header (or ends the section above it): stored, it would hide the keys
// that follow it.
bool reads_as_header(const char *key) {
  if (key == nullptr) return false;
  while (*key != '\0' && static_cast<unsigned char>(*key) <= ' ') ++key;
  return *key == '[';
}

// Whether a store writes its lines as given: a header of at most 507
// characters in its brackets and a key line of at most 509 before its
// line end, so that the writer's cutting never acts and the reader takes
// each line in one piece. A longer one would read back cut, or as lines
// of its own.
bool fits_a_line(const char *Section, const char *Key, const char *Value) {
  return view(Section).size() <= kLineSize - 5 &&
         view(Key).size() + 1 + view(Value).size() <= kLineSize - 3;
}

// The INI file's name with its last character replaced by "~", in the same
// directory. false when there is no such name: a name too long for the
// buffer (cutting it would place the file elsewhere), an empty name, or
// one ending in "~" (the temporary file would be the INI file itself).
bool ini_tempname(char *dest, const char *source, size_t maxlength) {
  if (std::strlen(source) >= maxlength) return false;
  save_strncpy(dest, source, maxlength);
  char *end = std::strchr(dest, '\0');
  assert(end != nullptr);
  if (end == dest || end[-1] == '~') return false;
  end[-1] = '~';
  return true;
}

// "[Section]\n", the name cut to 507 characters so the line fits one
// piece; nothing for a null or empty Section.
void writesection(char *LocalBuffer, const char *Section, std::FILE *fp) {
  if (Section == nullptr || *Section == '\0') return;
  LocalBuffer[0] = '[';
  save_strncpy(LocalBuffer + 1, Section, kLineSize - 4);
  char *end = std::strchr(LocalBuffer, '\0');
  assert(end != nullptr);
  end[0] = ']';
  end[1] = '\n';
  end[2] = '\0';
  std::fputs(LocalBuffer, fp);
}

// "Key=Value\n": the key cut to 508 characters, the text before the line
// end to 509 (the value gives way first).
void writekey(char *LocalBuffer, const char *Key, const char *Value,
              std::FILE *fp) {
  save_strncpy(LocalBuffer, Key, kLineSize - 3);
  char *end = std::strchr(LocalBuffer, '\0');
  assert(end != nullptr);
  *end++ = '=';
  save_strncpy(end, Value,
               static_cast<size_t>(kLineSize - 2 - (end - LocalBuffer)));
  end = std::strchr(end, '\0');
  assert(end != nullptr);
  end[0] = '\n';
  end[1] = '\0';
  std::fputs(LocalBuffer, fp);
}

// One line of the old file as the rewrite sees it. A line beyond the line
// limit is classified by its first piece and carried over (or dropped)
// whole: `more` says that the rest of it is still unread.
struct Line {
  char buffer[kLineSize];
  char *text;  // buffer from its first non-blank character
  bool more;
};

// false at the end of the file and on a read error (told apart later
// through ferror).
bool readline(std::FILE *in, Line &line) {
  if (std::fgets(line.buffer, kLineSize, in) == nullptr) return false;
  const size_t length = std::strlen(line.buffer);
  line.more = false;
  if (length == kLineSize - 1 && line.buffer[length - 1] != '\n') {
    const int c = std::getc(in);
    line.more = c != EOF;
    if (line.more) std::ungetc(c, in);
  }
  line.text = skipleading(line.buffer);
  return true;
}

bool is_empty(const Line &line) { return *line.text == '\0' && !line.more; }

// Copies the unread rest of a long line to out, or skips it (null out).
void finishline(std::FILE *in, Line &line, std::FILE *out) {
  if (!line.more) return;
  for (int c; (c = std::getc(in)) != EOF;) {
    if (out != nullptr) std::putc(c, out);
    if (c == '\n') break;
  }
  line.more = false;
}

// A copied line loses its leading blanks and keeps the rest, its line end
// included; a long line is carried over unchanged.
void writetext(std::FILE *in, Line &line, std::FILE *out) {
  std::fputs(line.more ? line.buffer : line.text, out);
  finishline(in, line, out);
}

// The temporary file of a rewrite. It is removed on every path that does
// not rename it over the INI file, so the INI file is never lost.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile() {
    fp_.reset();
    if (made_) std::remove(name_);
  }

  // Creates the temporary file of Filename exclusively, under a name of
  // its own: the temporary name followed by six characters that no other
  // rewrite uses at the same time. With `keep`, the status of the file
  // that will be replaced, the new file takes its permission bits (before
  // anything is written) and, where permitted, its owner; otherwise it is
  // made as fopen makes a new file.
  bool open(const char *Filename, const struct stat *keep) {
    if (!ini_tempname(name_, Filename, sizeof name_)) return false;
    const mode_t mode = keep != nullptr ? (keep->st_mode & 07777) : 0666;
    xap::Descriptor fd(ini::create_unique(name_, sizeof name_, mode));
    if (fd.get() < 0) return false;
    made_ = true;
    if (keep != nullptr) {
      if (fchown(fd.get(), keep->st_uid, keep->st_gid) != 0) {
        // Only a privileged process may give the file away; the
        // permission bits below are kept in any case.
      }
      if (fchmod(fd.get(), mode) != 0)
        return false;  // the umask may have cut the bits
    }
    fp_.reset(::fdopen(fd.get(), "w"));
    if (!fp_) return false;
    fd.release();  // the stream's now
    return true;
  }

  std::FILE *get() const { return fp_.get(); }

  // Flushes the content to the disk and renames the file over Filename,
  // which rename(2) replaces atomically: at any moment the INI file holds
  // its complete old or its complete new content. false on any write
  // error; the INI file then stays as it was.
  bool commit(const char *Filename) {
    std::FILE *fp = fp_.release();
    bool ok = std::fflush(fp) == 0 && std::ferror(fp) == 0 &&
              ::fsync(::fileno(fp)) == 0;
    ok = std::fclose(fp) == 0 && ok;
    if (!ok || std::rename(name_, Filename) != 0) return false;
    made_ = false;
    return true;
  }

 private:
  char name_[kLineSize] = {};
  File fp_;
  bool made_ = false;
};

// Copies in to out with the change made on the way.
void rewrite(std::FILE *in, std::FILE *out, const char *Section,
             const char *Key, const char *Value, char *LocalBuffer) {
  Line line;
  const bool store = Key != nullptr && Value != nullptr;
  const std::string_view section = view(Section);

  // Up to the section and its header.
  if (!section.empty()) {
    int written = 0;
    for (;;) {
      if (!readline(in, line)) {  // the section is missing
        if (store) {
          std::fputs("\n", out);
          writesection(LocalBuffer, Section, out);
          writekey(LocalBuffer, Key, Value, out);
        }
        return;
      }
      const bool target = is_header_named(line.text, section);
      if (target && Key == nullptr) {  // deleting the section: drop its header
        finishline(in, line, nullptr);
        break;
      }
      if (!is_empty(line)) {
        if (*line.text == '[' && written > 0) std::fputs("\n", out);
        writetext(in, line, out);
        ++written;
      }
      if (target) break;
    }
  }

  // Inside the section, up to the key's line or the next "[" line.
  const std::string_view key = view(Key);
  for (;;) {
    if (!readline(in, line)) {  // the key is missing
      if (store) {
        std::fputs("\n", out);
        writekey(LocalBuffer, Key, Value, out);
      }
      return;
    }
    if (*line.text == '[' || (Key != nullptr && is_key_line(line.text, key))) {
      break;
    }
    if (Key == nullptr) {
      finishline(in, line, nullptr);
    } else if (!is_empty(line)) {
      writetext(in, line, out);
    }
  }
  if (*line.text == '[') {
    if (store) {  // the new key ends the section, written without cutting
      std::fputs(Key, out);
      std::fputs("=", out);
      std::fputs(Value, out);
      std::fputs("\n\n", out);
    }
    writetext(in, line, out);
  } else {
    if (Value != nullptr) writekey(LocalBuffer, Key, Value, out);
    finishline(in, line, nullptr);  // the rest of the old key line goes
  }

  // The rest of the file.
  while (readline(in, line)) {
    if (is_empty(line)) continue;
    if (*line.text == '[') std::fputs("\n", out);
    writetext(in, line, out);
  }
}

}  // namespace

extern "C" int ini_gets(const char *Section, const char *Key,
                        const char *DefaultValue, char *Buffer, int BufferSize,
                        const char *Filename) {
  if (Buffer == nullptr || BufferSize <= 0 || Key == nullptr) return 0;
  assert(DefaultValue != nullptr);
  if (Filename != nullptr) {
    const File fp(std::fopen(Filename, "r"));
    if (fp && getkeystring(fp, Section, Key, -1, -1, Buffer, BufferSize)) {
      return static_cast<int>(std::strlen(Buffer));
    }
  }
  save_strncpy(Buffer, DefaultValue, static_cast<size_t>(BufferSize));
  return static_cast<int>(std::strlen(Buffer));
}

extern "C" long ini_getl(const char *Section, const char *Key,
                         long DefaultValue, const char *Filename) {
  char LocalBuffer[64];
  const int length =
      ini_gets(Section, Key, "", LocalBuffer, sizeof LocalBuffer, Filename);
  return length == 0 ? DefaultValue : xap::leadingNumber(LocalBuffer);
}

extern "C" int ini_getsection(int idxSection, char *Buffer, int BufferSize,
                              const char *Filename) {
  if (Buffer == nullptr || BufferSize <= 0 || idxSection < 0) return 0;
  const File fp(Filename != nullptr ? std::fopen(Filename, "r") : nullptr);
  if (!fp ||
      !getkeystring(fp, nullptr, nullptr, idxSection, -1, Buffer, BufferSize)) {
    Buffer[0] = '\0';
  }
  return static_cast<int>(std::strlen(Buffer));
}

extern "C" int ini_getkey(const char *Section, int idxKey, char *Buffer,
                          int BufferSize, const char *Filename) {
  if (Buffer == nullptr || BufferSize <= 0 || idxKey < 0) return 0;
  const File fp(Filename != nullptr ? std::fopen(Filename, "r") : nullptr);
  if (!fp ||
      !getkeystring(fp, Section, nullptr, -1, idxKey, Buffer, BufferSize)) {
    Buffer[0] = '\0';
  }
  return static_cast<int>(std::strlen(Buffer));
}

extern "C" int ini_puts(const char *Section, const char *Key, const char *Value,
                        const char *Filename) {
  assert(Filename != nullptr);
  // A line break would add lines nobody asked for, and the value would
  // not read back.
  if (has_linebreak(Section) || has_linebreak(Key) || has_linebreak(Value)) {
    return 0;
  }
  if (Value != nullptr && reads_as_header(Key)) return 0;
  if (Key != nullptr && Value != nullptr && !fits_a_line(Section, Key, Value))
    return 0;
  // A link stays a link: the rewrite replaces the file it names.
  char target[kLineSize];
  if (!ini::rewrite_target(Filename, target, sizeof target)) return 0;
  // From the read of the old content to the rename of the new one, no
  // other rewrite in the directory runs: each sees the other's change.
  const ini::DirectoryLock lock(target);
  if (!lock.held()) return 0;
  File in(std::fopen(target, "r"));
  if (!in) {
    if (errno != ENOENT) return 0;  // it is there but unreadable: keep it
    if (Key == nullptr || Value == nullptr) return 1;  // nothing to delete
  }
  struct stat status;
  if (in && ::fstat(::fileno(in.get()), &status) != 0) return 0;

  TempFile out;
  if (!out.open(target, in ? &status : nullptr)) return 0;
  char LocalBuffer[kLineSize];
  if (!in) {
    writesection(LocalBuffer, Section, out.get());
    writekey(LocalBuffer, Key, Value, out.get());
  } else {
    rewrite(in.get(), out.get(), Section, Key, Value, LocalBuffer);
    // A read error looks like the end of the file; the copy is incomplete.
    if (std::ferror(in.get()) != 0) return 0;
    in.reset();
  }
  return out.commit(target) ? 1 : 0;
}

extern "C" int ini_putl(const char *Section, const char *Key, long Value,
                        const char *Filename) {
  char LocalBuffer[32];
  // Room for any long, its sign and the terminator.
  const std::to_chars_result end =
      std::to_chars(LocalBuffer, LocalBuffer + sizeof LocalBuffer - 1, Value);
  *end.ptr = '\0';
  return ini_puts(Section, Key, LocalBuffer, Filename);
}
