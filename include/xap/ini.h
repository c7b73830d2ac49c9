/*
 * xap/ini.h - INI configuration files, stored passwords and text encoders.
 *
 * Every operation opens the file, reads (or rewrites) it and closes it
 * before it returns; nothing is cached and nothing is logged. Results in a
 * caller's buffer are cut to BufferSize - 1 characters and always
 * terminated.
 *
 * Format: "[name]" headers, "key=value" lines ("key:value" in a line
 * without "="), whole-line comments starting with ";" or "#". Names match
 * over their exact length without regard to case, and the first matching
 * section and key win. Lines are read in pieces of at most 511 characters.
 *
 * Usable from C11 and C++; every symbol has C linkage.
 */
#ifndef XAP_INI_H
#define XAP_INI_H

#ifdef __cplusplus
extern "C" {
#endif

/* The value of Key in Section (null or empty: the part above the first
 * header) into Buffer, without the blanks around it and without one pair
 * of enclosing double quotes; DefaultValue (never null) when the file, the
 * section or the key is missing. A key with an empty value gives the empty
 * text, not the default. Returns the length of the text left in Buffer; 0
 * with Buffer untouched when Buffer or Key is null or BufferSize is 0 or
 * less. */
int ini_gets(const char *Section, const char *Key, const char *DefaultValue,
             char *Buffer, int BufferSize, const char *Filename);
/* The value (at most 63 characters of it) converted as strtol does in
 * base 10; DefaultValue when the key is missing or empty. */
long ini_getl(const char *Section, const char *Key, long DefaultValue,
              const char *Filename);
/* The name of the section header numbered idxSection (from 0), verbatim
 * from between the brackets; the empty text and 0 when there is none, and
 * for every header from the first one with an empty name on. 0 with Buffer
 * untouched for a null Buffer, a BufferSize of 0 or less or a negative
 * number. */
int ini_getsection(int idxSection, char *Buffer, int BufferSize,
                   const char *Filename);
/* The whole key line numbered idxKey (from 0) of Section, trimmed at both
 * ends; the empty text and 0 when there is none, and from the first line
 * with an empty key name on. Argument checks as for ini_getsection. */
int ini_getkey(const char *Section, int idxKey, char *Buffer, int BufferSize,
               const char *Filename);

/* Stores (Key and Value), deletes a key (null Value) or deletes a section
 * (null Key) in Section (null or empty: the part above the first header).
 * The new content is written to a temporary file next to the INI file,
 * created exclusively under a name of its own (the INI file's name with
 * the last character replaced by "~", followed by six characters that make
 * it unique), which is then renamed over it: at every moment, and for
 * every reader, the file holds either its whole old or its whole new
 * content. Each rewrite holds an advisory lock (flock) on the directory
 * from its read of the old content to the rename, so that concurrent
 * rewrites of one file, by any processes, each keep the other's change.
 * When Filename is a symbolic link, the file it names is rewritten (its
 * temporary file lies next to it) and the link stays; a process running
 * as root follows only links owned by root and refuses others with 0.
 * The file keeps its permission bits and, where permitted, its owner. The
 * rename needs write permission on the directory only: a read-only file
 * (mode 0444) is rewritten all the same and stays read-only. The rewrite
 * drops empty lines and leading blanks of the lines it copies; lines
 * longer than 510 characters are carried over unchanged. Values are
 * written as given, never quoted.
 * Returns 1 when done or when there was nothing to do (deleting from a
 * missing file, which makes no file). Returns 0, with the old file kept,
 * when the file cannot be read, the directory cannot be locked, the
 * temporary file cannot be written or renamed, Section, Key or Value
 * holds a line break (CR or LF), or a store would not read back as
 * written: a Section of more than 507 characters, or a key line (Key, "="
 * and Value) of more than 509.
 * Filename must not be null (assertion). */
int ini_puts(const char *Section, const char *Key, const char *Value,
             const char *Filename);
/* Stores Value in decimal through ini_puts. */
int ini_putl(const char *Section, const char *Key, long Value,
             const char *Filename);

/* Stored passwords: a value of XAP_INI_PASSWORD_TAG followed by the ROT47
 * form is a scrambled password. Stored values are read as at most
 * XAP_INI_PASSWORD_VALUE_MAX characters, so a plain password of more than
 * XAP_INI_PASSWORD_MAX characters (the value less the tag) is never
 * stored scrambled. */
#define XAP_INI_PASSWORD_TAG "{frob}"
#define XAP_INI_PASSWORD_VALUE_MAX 63
#define XAP_INI_PASSWORD_MAX 57

/* ROT47 of text, in place: characters 33 to 126 move 47 places within
 * that range, all others stay. Applied twice it gives the text back.
 * Returns text. */
char *rot47(char *text);
/* The password stored under Key in Section, as a heap text the caller
 * releases with free. A stored value "{frob}" followed by the ROT47 form
 * is a scrambled password; a plain one of at most 57 characters is
 * rewritten in that form through ini_puts. A longer plain password, or
 * one whose scrambled form cannot be stored, is returned as it is and
 * left in the file. Null when there is no file, no key, an empty value,
 * or no memory. */
char *getINIPassword(const char *Section, const char *Key,
                     const char *Filename);
/* Each byte of text as two hexadecimal digits (0-9, A-F), low nibble
 * first, in a heap text of 2 * length + 1 bytes the caller releases with
 * free; null when there is no memory. */
char *str2hex(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* XAP_INI_H */
