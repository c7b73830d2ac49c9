/*
 * xap/ini.h - INI configuration files, stored passwords and text encoders.
 *
 * Every operation opens the file, reads (or rewrites) it and closes it
 * before it returns; nothing is cached and nothing is logged. Results in a
 * caller's buffer are cut to BufferSize - 1 characters and always
 * terminated.
 *
 * Usable from C11 and C++; every symbol has C linkage.
 */
#ifndef XAP_INI_H
#define XAP_INI_H

#ifdef __cplusplus
extern "C" {
#endif

/* The value of Key in Section (null or empty: the part above the first
 * header) into Buffer; DefaultValue when the file, the section or the key
 * is missing. Returns the length of the text left in Buffer; 0 with Buffer
 * untouched when Buffer or Key is null or BufferSize is 0 or less. */
int ini_gets(const char *Section, const char *Key, const char *DefaultValue,
             char *Buffer, int BufferSize, const char *Filename);
/* The value converted as strtol does in base 10; DefaultValue when the
 * key is missing or empty. */
long ini_getl(const char *Section, const char *Key, long DefaultValue,
              const char *Filename);
/* The name of the section header numbered idxSection (from 0); the empty
 * text and 0 when there is none. */
int ini_getsection(int idxSection, char *Buffer, int BufferSize,
                   const char *Filename);
/* The whole key line numbered idxKey (from 0) of Section, trimmed; the
 * empty text and 0 when there is none. */
int ini_getkey(const char *Section, int idxKey, char *Buffer, int BufferSize,
               const char *Filename);

/* Stores (Key and Value), deletes a key (null Value) or deletes a section
 * (null Key). The file is rewritten through a temporary file next to it
 * that replaces it. Returns 1 when done or when there was nothing to do,
 * 0 when a file could not be written (the old file is then kept). */
int ini_puts(const char *Section, const char *Key, const char *Value,
             const char *Filename);
/* Stores Value in decimal through ini_puts. */
int ini_putl(const char *Section, const char *Key, long Value,
             const char *Filename);

/* ROT47 of text, in place; returns text. */
char *rot47(char *text);
/* The password stored under Key, as a heap text the caller frees; a plain
 * stored password is rewritten in scrambled form. Null when there is none. */
char *getINIPassword(const char *Section, const char *Key,
                     const char *Filename);
/* Each byte of text as two hexadecimal digits, low nibble first, in a heap
 * text the caller frees. */
char *str2hex(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* XAP_INI_H */
