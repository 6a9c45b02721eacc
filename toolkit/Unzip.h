// Reading ZIP archives (stored and deflated items) from a file or from memory,
// on top of minizip. Used for the skin package and for installing packages.
//
// Every handle carries its own state (archive, base folder, item index), so
// two handles can be used at once; a single handle must not be used by two
// threads at the same time.
#pragma once

#include <windows.h>

#include <string>

typedef struct HZIP__* HZIP;
typedef unsigned long ZRESULT;

#define ZR_OK 0x00000000UL
#define ZR_ARGS 0x00000001UL      // null handle, bad index, null buffer or name
#define ZR_NOFILE 0x00000002UL    // archive missing or not a ZIP archive
#define ZR_CORRUPT 0x00000004UL   // item data damaged (inflate or CRC failure, or cut short)
#define ZR_WRITE 0x00000005UL     // target folder or file could not be written
#define ZR_MORE 0x00000006UL      // memory buffer smaller than the item; buffer filled
#define ZR_PASSWORD 0x00000007UL  // encrypted item that could not be opened
#define ZR_NAME 0x00000008UL      // item name not valid in its encoding (GetZipItem; the entry is
                                  // filled, wname with the invalid bytes shown as U+FFFD or '?')

struct ZIPENTRY {
    int index;           // item index; for the query of index -1: the number of items
    char name[MAX_PATH]; // the name in the ANSI code page (what it cannot hold becomes its
                         // default character), '/' or '\\' as stored
    DWORD attr;          // FILE_ATTRIBUTE_* (FILE_ATTRIBUTE_DIRECTORY for folder items)
    FILETIME atime, ctime, mtime;
    long comp_size, unc_size;  // as the archive claims them; not trusted for writing
    wchar_t wname[MAX_PATH];   // the name in UTF-16, decoded once from the archive's own
                               // encoding (DecodeZipItemName); what installs use. A name
                               // too long for it: its start and "...", and ZR_ARGS
};

// Decodes a stored item name: UTF-8 when the item's UTF-8 flag (general
// purpose bit 11) is set, otherwise code page nCodePage (the code page the
// archive was made in; never the reader's ANSI code page by accident).
// False for bytes that are not valid in that encoding (bad UTF-8, a byte or
// pair the code page does not map, a zero byte): wstrName then shows the
// name for a message, the invalid bytes as U+FFFD or the code page's default
// character. Plain function, no archive needed.
bool DecodeZipItemName(const std::string& strStored, bool bUtf8Flag, UINT nCodePage, std::wstring& wstrName);

// Paths and names are split at separators character by character (in
// UTF-16), never byte by byte, so a double-byte character whose second byte
// is 0x5C (the backslash) stays whole.

// Opens an archive file (ANSI path). Null when the file is missing, unreadable
// or no ZIP archive. The password is used only for encrypted items.
HZIP OpenZip(const char* path, const char* password);

// Opens an archive held in memory. The caller keeps the buffer alive and
// unchanged until CloseZip; nothing is copied.
HZIP OpenZip(void* buf, unsigned int len, const char* password);

// The code page of the names of items without the UTF-8 flag; CP_ACP until
// set (the skin package is made on the build machine for the running one).
ZRESULT SetUnzipNameCodePage(HZIP hz, UINT nCodePage);

// Folder that later relative target names of UnzipItem resolve below.
// An empty or null folder means the current directory.
ZRESULT SetUnzipBaseDir(HZIP hz, const char* dir);

// Describes item `index`. Index -1 asks for the number of items, delivered in
// ze->index (0 for a null handle, which also returns ZR_ARGS).
ZRESULT GetZipItem(HZIP hz, int index, ZIPENTRY* ze);

// Writes item `index` to `dstName`, relative to the base folder. Missing
// folders are created and an existing file is replaced; a folder item creates
// the folder. The name is written as given: the caller judges it first (the
// installation's one rule for item names, install/Install.h
// ClassifyItemName, keeps every name below the base folder). The item is written under a temporary name in the target's folder and renamed
// over the target once whole, so on a damaged item (also one whose data ends
// before the size the archive claims for it) the result is ZR_CORRUPT and an
// existing file of that name stays as it was; ZR_WRITE when the file cannot
// be written or replaced (in use, access denied, disk full).
ZRESULT UnzipItem(HZIP hz, int index, const wchar_t* dstName);
// The same for an ANSI target name.
ZRESULT UnzipItem(HZIP hz, int index, const char* dstName);

// Decompresses item `index` into `buf`, writing at most `len` bytes whatever
// size the archive claims. ZR_MORE when the item did not fit; ZR_CORRUPT when
// it is damaged, also when its data ends before the size the archive claims
// (the rest of the buffer is then left as it was).
ZRESULT UnzipItem(HZIP hz, int index, void* buf, unsigned int len);

ZRESULT CloseZip(HZIP hz);
