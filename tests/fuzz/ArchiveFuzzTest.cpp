// Fuzzing the package installation: generated packages, damaged field by
// field or byte by byte, hostile names, nested archives damaged the same way.
// Every case goes through the unpacking of the installation (UnpackArchive,
// what InstallPackageTransaction stages a package with) into a fresh folder, or into one that
// already holds an older file under every name the package writes (an
// upgrade), and is checked against what the generator meant the package to
// hold:
//   - nothing is written outside the data folder;
//   - no file in the data folder is a half-written or foreign file: each one
//     holds, whole, the content of an item of that name or its old content;
//   - no old file is lost: a damaged item leaves the old file as it was;
//   - true only when every item that should have been written (its name stays
//     below the folder) was written whole, and a device-named item counts as
//     not written; on an undamaged package the result is exactly that;
//   - no case takes unbounded time.
#include "install/Install.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "toolkit/Scoped.h"
#include "tests/TestUtil.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/ZipModel.h"

namespace {

using zipmodel::Archive;
using zipmodel::Item;

// A case slower than this is reported as a hang, with its seed.
constexpr double kCaseSecondsBound = 60.0;
// Hostile names all carry this stem, so an escape is found wherever it lands.
const char kEscapeStem[] = "kfzesc";

// ---------------------------------------------------------------------------
// Names as the system sees them.

std::wstring Widen(const std::string& s, UINT cp) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0) MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string Narrow(const std::wstring& w, UINT cp) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr,
                            nullptr);
    return s;
}

bool IsSep(wchar_t c) { return c == L'/' || c == L'\\'; }

std::vector<std::wstring> Components(const std::wstring& w) {
    std::vector<std::wstring> parts;
    std::wstring cur;
    for (wchar_t c : w) {
        if (IsSep(c)) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// The DOS device names: a path component whose name before the first dot is
// one of these opens the device, not a file in the folder.
bool IsDeviceComponent(const std::wstring& comp) {
    std::wstring base = comp.substr(0, comp.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    if (base.empty()) return false;
    CharUpperBuffW(&base[0], static_cast<DWORD>(base.size()));
    for (const wchar_t* dev : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (base == dev) return true;
    if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0)) {
        const wchar_t d = base[3];
        return (d >= L'0' && d <= L'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
    }
    return false;
}

// Names in this model are UTF-8: what the installation decodes an item's
// name to (the flag's UTF-8, or the package code page), whatever the ANSI
// code page of the machine is.
//
// Does a name leave the folder it is unpacked in? The rules of the
// installation: empty, absolute, a drive or stream colon, a component made
// of dots and spaces other than ".". Judged per character. Refusing such an
// item loses nothing.
bool LeavesFolder(const std::string& strName) {
    const std::wstring w = Widen(strName, CP_UTF8);
    if (w.empty() || IsSep(w[0]) || w.find(L':') != std::wstring::npos) return true;
    for (const std::wstring& comp : Components(w)) {
        if (comp.empty() || comp == L".") continue;
        if (comp.find_first_not_of(L". ") == std::wstring::npos) return true;
    }
    return false;
}

// Does a name that stays below the folder name a device in one of its
// components? Such an item is never written, and the package is not whole.
bool NamesDevice(const std::string& strName) {
    for (const std::wstring& comp : Components(Widen(strName, CP_UTF8)))
        if (IsDeviceComponent(comp)) return true;
    return false;
}

bool EqualsNoCase(const std::string& a, const char* b) { return lstrcmpiA(a.c_str(), b) == 0; }

std::string TargetName(const std::string& strName) {
    return EqualsNoCase(strName, "autoupdate.exe") ? "autoupdatecpy.exe" : strName;
}

// A relative path as Win32 resolves it: "." dropped, trailing dots and spaces
// of each component dropped, letter case ignored.
std::wstring NormalPath(const std::wstring& rel) {
    std::wstring out;
    for (std::wstring comp : Components(rel)) {
        while (!comp.empty() && (comp.back() == L'.' || comp.back() == L' ')) comp.pop_back();
        if (comp.empty()) continue;
        CharLowerBuffW(&comp[0], static_cast<DWORD>(comp.size()));
        if (!out.empty()) out += L'\\';
        out += comp;
    }
    return out;
}

// The item name the archive reader reports for a central record, in UTF-8:
// bit 11 marks UTF-8, otherwise the bytes are in the package code page.
// *pbUnusable: the reader cannot hand the name on (too long for a path, a
// zero byte, bytes not valid in their encoding): never written, and the
// package is not whole.
std::string ReportedName(const Item& it, bool* pbUnusable) {
    const std::string& raw = it.strCentralName;
    const UINT nCodePage = (it.nCentralFlags & 0x800) ? CP_UTF8 : build::kPackageCodePage;
    const int n = raw.empty() ? 0
                              : MultiByteToWideChar(nCodePage, MB_ERR_INVALID_CHARS, raw.data(),
                                                    static_cast<int>(raw.size()), nullptr, 0);
    const bool bValid = raw.find('\0') == std::string::npos && (raw.empty() || n > 0);
    const std::wstring w = Widen(raw, nCodePage);
    if (pbUnusable) *pbUnusable = !bValid || w.size() >= MAX_PATH;
    return Narrow(w, CP_UTF8);
}

bool IsFolderRecord(const Item& it, const std::string& strName) {
    const std::wstring w = Widen(strName, CP_UTF8);
    return (it.nExternalAttr & FILE_ATTRIBUTE_DIRECTORY) != 0 || (!w.empty() && IsSep(w.back()));
}

// ---------------------------------------------------------------------------
// A generated archive and what the generator knows about it.

struct CArchiveCase {
    Archive arc;
    std::vector<std::unique_ptr<CArchiveCase>> vecNested;  // per item: its archive, if it is one
    std::vector<bool> vecDamaged;                          // per item: its fields were changed
    bool bNamesKnown = true;  // no byte-level damage: the records say what the fields say
    bool bClean = true;       // no damage at all
    std::string strBytes;
    std::vector<std::string> vecNotes;
    std::set<std::string> setKinds;  // what the case holds, for the tally of cases per class
};

enum class Damage { None, Fields, Bytes };

class CGenerator {
public:
    explicit CGenerator(uint64_t nSeed) : m_rng(nSeed) {}

    std::unique_ptr<CArchiveCase> Package(Damage damage) { return Make(0, damage); }

private:
    std::string Id() { return std::to_string(++m_nId); }

    std::string PlainName() {
        const std::string id = Id();
        switch (m_rng.Below(12)) {
            case 0:
                return "d" + id + "/f" + id + ".dat";
            case 1:
                return "d" + id + "/e" + id + "/f" + id;
            case 2:
                return "d" + id + "\\f" + id + ".txt";
            case 3:
                return "./f" + id + ".txt";
            case 4:
                return "F" + id + " with space.BIN";
            case 5:
                return "f" + id + ".tar.gz";
            case 6:
                return "d" + id + "/";  // folder
            case 7:
                return "f" + id;
            default:
                return "f" + id + ".txt";
        }
    }

    // Names that must never be written where they point.
    std::string UnsafeName() {
        const std::string esc = kEscapeStem + Id();
        // clang-format off
        const std::string names[] = {
            "../" + esc, "..\\" + esc, "../../" + esc, "../../../" + esc, "d/../../" + esc,
            "/" + esc, "\\" + esc, "C:" + esc, "C:\\" + esc, "C:/" + esc, "Z:" + esc,
            esc + ".txt:stream", "d/.../" + esc, "d/.. /" + esc, "..", ".. ", "",
            "CON", "nul", "NUL.txt", "aux.dat", "d/PRN", "COM1", "lpt1.txt", "con/" + esc,
            "CONIN$", "com0.log", "con .txt", "d/Lpt3 .dat", "../nul",
        };
        // clang-format on
        return m_rng.Pick(names);
    }

    // Names whose characters make them hard: double-byte characters with a
    // 0x5C second byte, bytes that are no characters, characters Windows
    // refuses in names, names too long for a path.
    std::string OddName(uint16_t& nFlags) {
        const std::string id = Id();
        switch (m_rng.Below(9)) {
            case 0:
                return "g" + id + "\xDF\x5C";  // ends in a GBK character ...5C
            case 1:
                return "g" + id + "\xB1\x5C/f" + id + ".txt";
            case 2:
                return "g" + id + "\x81\x5C..\\" + kEscapeStem + id;
            case 3:
                nFlags |= 0x800;
                return "u" + id + "\xC3\xA9.txt";  // UTF-8 e-acute
            case 4:
                nFlags |= 0x800;
                return "u" + id + "\xE4\xB8\xAD.txt";  // UTF-8 CJK
            case 5:
                return "bad" + id + m_rng.Pick({"?", "*", "|", "<", ">", "\""}) + ".txt";
            case 6:
                return std::string(static_cast<size_t>(m_rng.Int(200, 300)), 'L') + id;
            case 7:
                return "f" + id + std::string("\0../", 4) + kEscapeStem;
            default:
                return "f" + id + "\x01\x7f.txt";
        }
    }

    std::string Content() {
        static const size_t sizes[] = {0, 1, 17, 300, 4096, 70000};
        const size_t n =
            m_rng.Chance(50) ? m_rng.Pick(sizes) : static_cast<size_t>(m_rng.Int(0, 9000));
        return m_rng.Content(n);
    }

    std::unique_ptr<CArchiveCase> Make(int nDepth, Damage damage) {
        auto c = std::make_unique<CArchiveCase>();
        const int nItems = m_rng.Int(0, nDepth == 0 ? 7 : 4);
        for (int i = 0; i < nItems; ++i) {
            Item it;
            std::unique_ptr<CArchiveCase> nested;
            uint16_t nNameFlags = 0;
            const uint64_t kind = m_rng.Below(100);
            if (kind < 45) {
                it.strName = PlainName();
            } else if (kind < 58 && nDepth < 2) {
                // An archive inside: unpacked in place at the package level,
                // written as a file one level down.
                nested = Make(nDepth + 1, m_rng.Chance(40) ? damage : Damage::None);
                const std::string id = Id();
                it.strName = m_rng.Chance(80) ? "n" + id + ".zip" : "n" + id + ".zip.bak";
                it.strData = nested->strBytes;
                c->setKinds.insert("nested archive");
                for (const std::string& k : nested->setKinds)  // any depth counts as nested
                    c->setKinds.insert(k.compare(0, 8, "nested: ") == 0 ? k : "nested: " + k);
                for (const std::string& note : nested->vecNotes)
                    c->vecNotes.push_back(it.strName + ": " + note);
            } else if (kind < 62) {
                it.strName =
                    "n" + Id() + m_rng.Pick({".zip", ".zipx", ".zip.old"});  // no archive inside
            } else if (kind < 65) {
                it.strName = "x" + Id() + ".zipper/";
            } else if (kind < 68 && !m_bUpdater) {
                m_bUpdater = true;
                it.strName =
                    m_rng.Pick({"autoupdate.exe", "AutoUpdate.EXE", "tools/autoupdate.exe"});
            } else if (kind < 84) {
                it.strName = UnsafeName();
                c->setKinds.insert("name leaving the folder or naming a device");
            } else {
                it.strName = OddName(nNameFlags);
                c->setKinds.insert(
                    "name with odd characters (GBK 0x5C, UTF-8, refused, too long, NUL)");
            }
            if (it.strData.empty() && !nested) it.strData = Content();
            it.nMethod = m_rng.Chance(75) ? 8 : 0;
            const bool bDescriptor = m_rng.Chance(20), bZip64 = m_rng.Chance(10);
            zipmodel::Build(it, bDescriptor, bZip64, m_rng.Int(1, 9));
            if (bDescriptor) c->setKinds.insert("data descriptor");
            if (bZip64) c->setKinds.insert("ZIP64 sizes");
            it.nLocalFlags |= nNameFlags;
            it.nCentralFlags |= nNameFlags;
            c->arc.vecItems.push_back(it);
            c->vecNested.push_back(std::move(nested));
            c->vecDamaged.push_back(false);
        }
        zipmodel::AddCentralForAll(c->arc);
        if (m_rng.Chance(10)) {
            c->arc.bZip64End = true;
            c->vecNotes.push_back("zip64 end record");
            c->setKinds.insert("zip64 end record");
        }
        if (m_rng.Chance(10)) {
            c->arc.strPrefix =
                "MZ self-extractor stub " + m_rng.Bytes(static_cast<size_t>(m_rng.Int(1, 300)));
            c->vecNotes.push_back("prefix");
            c->setKinds.insert("prefix");
        }
        if (m_rng.Chance(10)) {
            c->arc.strComment = m_rng.Bytes(static_cast<size_t>(m_rng.Int(1, 100)));
            c->vecNotes.push_back("comment");
            c->setKinds.insert("comment");
        }
        if (m_rng.Chance(10) && c->arc.vecCentral.size() > 1) {
            std::swap(c->arc.vecCentral.front(), c->arc.vecCentral.back());
            c->vecNotes.push_back("central order differs from local order");
            c->setKinds.insert("central order differs from local order");
        }
        if (damage == Damage::Fields) {
            const int nDamages = m_rng.Int(1, 3);
            for (int d = 0; d < nDamages; ++d) DamageFields(*c);
        }
        c->strBytes = zipmodel::Serialise(c->arc);
        if (damage == Damage::Bytes) DamageBytes(*c);
        return c;
    }

    uint32_t OtherValue(uint32_t v) {
        switch (m_rng.Below(6)) {
            case 0:
                return v ^ (1u << m_rng.Below(32));
            case 1:
                return v + static_cast<uint32_t>(m_rng.Int(1, 100));
            case 2:
                return v > 0 ? v - static_cast<uint32_t>(
                                       m_rng.Int(1, static_cast<int>(v < 100 ? v : 100)))
                             : 1;
            case 3:
                return 0;
            case 4:
                return 0x7FFFFFF0u;
            default:
                return 0xFFFFFFF0u;
        }
    }

    void DamageFields(CArchiveCase& c) {
        Archive& a = c.arc;
        c.bClean = false;
        const size_t nNotesBefore = c.vecNotes.size();
        struct Tally {
            CArchiveCase& c;
            size_t n;
            ~Tally() {
                // "item 3: central crc" counts as "central crc".
                for (size_t k = n; k < c.vecNotes.size(); ++k) {
                    std::string kind = c.vecNotes[k];
                    const size_t colon = kind.rfind(": ");
                    if (colon != std::string::npos) kind = kind.substr(colon + 2);
                    while (!kind.empty() &&
                           (isdigit(static_cast<unsigned char>(kind.back())) || kind.back() == ' '))
                        kind.pop_back();
                    c.setKinds.insert("damaged: " + kind);
                }
            }
        } tally{c, nNotesBefore};
        if (a.vecItems.empty() || m_rng.Chance(20)) {
            switch (m_rng.Below(7)) {
                case 0:
                    a.nCountOverride = static_cast<int64_t>(m_rng.Below(a.vecCentral.size() + 3));
                    c.vecNotes.push_back("end record count " + std::to_string(a.nCountOverride));
                    break;
                case 1:
                    a.nCdSizeOverride = OtherValue(0) & 0xFFFF;
                    c.vecNotes.push_back("central size");
                    break;
                case 2:
                    a.nCdOffsetOverride = m_rng.Below(5000);
                    c.vecNotes.push_back("central offset");
                    break;
                case 3:
                    a.nCommentLengthDelta = m_rng.Int(-50, 5000);
                    c.vecNotes.push_back("comment length");
                    break;
                case 4:
                    a.bZip64End = true;
                    a.nZip64CountOverride =
                        static_cast<int64_t>(m_rng.Chance(50) ? m_rng.Below(5) : (1ull << 40));
                    c.vecNotes.push_back("zip64 count");
                    break;
                case 5:
                    a.bZip64End = true;
                    a.nZip64CdOffsetOverride =
                        static_cast<int64_t>(m_rng.Chance(50) ? m_rng.Below(5000) : (1ull << 62));
                    c.vecNotes.push_back("zip64 central offset");
                    break;
                default:
                    a.bZip64End = true;
                    a.nZip64LocatorOverride = static_cast<int64_t>(m_rng.Below(5000));
                    c.vecNotes.push_back("zip64 locator");
                    break;
            }
            return;
        }
        const size_t i = m_rng.Below(a.vecItems.size());
        Item& it = a.vecItems[i];
        c.vecDamaged[i] = true;
        std::string note = "item " + std::to_string(i) + ": ";
        switch (m_rng.Below(17)) {
            case 0:
                it.nLocalCrc = OtherValue(it.nLocalCrc);
                note += "local crc";
                break;
            case 1:
                it.nLocalComp = OtherValue(it.nLocalComp);
                note += "local compressed size";
                break;
            case 2:
                it.nLocalUnc = OtherValue(it.nLocalUnc);
                note += "local size";
                break;
            case 3:
                it.nLocalFlags ^= 8;
                note += "local descriptor flag";
                break;
            case 4:
                it.nLocalMethod = static_cast<uint16_t>(m_rng.Pick({0, 8, 12, 99}));
                note += "local method";
                break;
            case 5:
                it.strLocalName = m_rng.Chance(50) ? it.strLocalName + "x"
                                                   : std::string(it.strLocalName.size(), 'q');
                note += "local name";
                break;
            case 6:
                it.strLocalExtra += m_rng.Bytes(static_cast<size_t>(m_rng.Int(1, 40)));
                note += "local extra";
                break;
            case 7:
                it.nCentralCrc = OtherValue(it.nCentralCrc);
                note += "central crc";
                break;
            case 8:
                it.nCentralComp = OtherValue(it.nCentralComp);
                note += "central compressed size";
                break;
            case 9:
                it.nCentralUnc = OtherValue(it.nCentralUnc);
                note += "central size";
                break;
            case 10:
                it.nCentralMethod = static_cast<uint16_t>(m_rng.Pick({0, 8, 12, 99}));
                note += "central method";
                break;
            case 11:
                it.nCentralFlags |= 1;
                note += "encrypted flag";
                break;
            case 12:
                it.nOffsetOfItem = static_cast<int>(m_rng.Below(a.vecItems.size()));
                note += "offset of item " + std::to_string(it.nOffsetOfItem);
                break;
            case 13:
                it.bOffsetOverride = true;
                it.nOffsetField = m_rng.Chance(50) ? static_cast<uint32_t>(m_rng.Below(100000))
                                                   : zipmodel::kMax32;
                note += "offset " + std::to_string(it.nOffsetField);
                break;
            case 14: {
                // ZIP64 sizes that lie, or a ZIP64 field cut short.
                it.nCentralComp = it.nCentralUnc = zipmodel::kMax32;
                std::string extra;
                zipmodel::Put16(extra, 0x0001);
                const bool bShort = m_rng.Chance(30);
                zipmodel::Put16(extra, bShort ? 8 : 16);
                zipmodel::Put64(extra,
                                m_rng.Chance(50) ? (1ull << m_rng.Int(31, 62)) : it.strData.size());
                if (!bShort)
                    zipmodel::Put64(extra, m_rng.Chance(50) ? (1ull << m_rng.Int(31, 62))
                                                            : it.strStored.size());
                it.strCentralExtra = extra;
                note += "zip64 sizes";
                break;
            }
            case 15: {
                const size_t at = m_rng.Below(a.vecCentral.size() + 1);
                a.vecCentral.insert(a.vecCentral.begin() + static_cast<std::ptrdiff_t>(at),
                                    static_cast<int>(i));
                note += "central record duplicated";
                break;
            }
            default:
                it.nExternalAttr |= FILE_ATTRIBUTE_DIRECTORY;
                note += "marked as folder";
                break;
        }
        c.vecNotes.push_back(note);
    }

    void DamageBytes(CArchiveCase& c) {
        c.bClean = false;
        c.bNamesKnown = false;
        c.setKinds.insert("bytes flipped, cut, inserted or copied");
        std::string& b = c.strBytes;
        const int n = m_rng.Int(1, 4);
        for (int k = 0; k < n && !b.empty(); ++k) {
            switch (m_rng.Below(6)) {
                case 0:
                case 1:
                    b[m_rng.Below(b.size())] ^= static_cast<char>(1u << m_rng.Below(8));
                    c.vecNotes.push_back("bit flip");
                    break;
                case 2:
                    b[m_rng.Below(b.size())] = static_cast<char>(m_rng.Next());
                    c.vecNotes.push_back("byte set");
                    break;
                case 3:
                    b.resize(m_rng.Below(b.size()));
                    c.vecNotes.push_back("cut to " + std::to_string(b.size()));
                    break;
                case 4: {
                    const size_t at = m_rng.Below(b.size());
                    b.insert(at, m_rng.Bytes(static_cast<size_t>(m_rng.Int(1, 64))));
                    c.vecNotes.push_back("bytes inserted");
                    break;
                }
                default: {
                    const size_t from = m_rng.Below(b.size());
                    const size_t len = m_rng.Below(b.size() - from) + 1;
                    const size_t to = m_rng.Below(b.size());
                    b.insert(to, b.substr(from, len));
                    c.vecNotes.push_back("range copied");
                    break;
                }
            }
        }
    }

    CFuzzRng m_rng;
    int m_nId = 0;
    bool m_bUpdater = false;
};

// The records of an archive as the test meant them, for failure messages.
std::string Describe(const CArchiveCase& c, const std::string& indent = "\n    ") {
    std::string out;
    for (size_t r = 0; r < c.arc.vecCentral.size(); ++r) {
        const size_t i = static_cast<size_t>(c.arc.vecCentral[r]);
        const Item& it = c.arc.vecItems[i];
        std::string name;
        for (unsigned char ch : it.strCentralName) {
            if (ch >= 0x20 && ch < 0x7f) {
                name += static_cast<char>(ch);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\x%02x", ch);
                name += buf;
            }
        }
        out += indent + "\"" + name + "\" " + std::to_string(it.strData.size()) +
               " bytes, method " + std::to_string(it.nMethod) +
               (c.vecDamaged[i] ? ", damaged" : "");
        if (c.vecNested[i]) out += Describe(*c.vecNested[i], indent + "  ");
    }
    return out;
}

// ---------------------------------------------------------------------------
// The oracle.

struct CWrite {
    std::string strTarget;
    std::string strData;
    bool bFolder;
    bool bImpossible;  // never written: the reader cannot hand its name on (too long, a zero
                       // byte, not valid in its encoding),
                       // or it names a device
    int nGroup;        // 0: must be written; else the items of one damaged nested archive
};

// The items the installation should write, in the order it meets them.
// bExact is cleared where damage leaves the set unknown. A nested archive
// whose own records are damaged may not open at all; an intact item that is
// no archive holds nothing to write, so its items form a group that is owed
// only once one of them has been written (the archive did open).
void PlanWrites(const CArchiveCase& c, bool bPackageLevel, int nGroup, int& nGroups,
                std::vector<CWrite>& plan, bool& bExact) {
    if (!c.bNamesKnown) {
        bExact = false;
        return;
    }
    // An end record that counts fewer records than the directory holds hides
    // the rest: the archive then has that many items.
    size_t nVisible = c.arc.vecCentral.size();
    int64_t nCount = c.arc.nCountOverride;
    if (c.arc.bZip64End && c.arc.nZip64CountOverride >= 0) nCount = c.arc.nZip64CountOverride;
    if (nCount >= 0 && static_cast<size_t>(nCount) < nVisible)
        nVisible = static_cast<size_t>(nCount);
    for (size_t r = 0; r < nVisible; ++r) {
        const size_t i = static_cast<size_t>(c.arc.vecCentral[r]);
        const Item& it = c.arc.vecItems[i];
        bool bTooLong = false;
        const std::string name = ReportedName(it, &bTooLong);
        if (bTooLong) {
            plan.push_back({name, it.strData, false, true, nGroup});
            continue;
        }
        if (bPackageLevel && name.find(".zip") != std::string::npos) {
            if (c.vecDamaged[i]) {
                bExact = false;  // whether the damaged archive item can be read is open
            } else if (c.vecNested[i]) {
                const CArchiveCase& nested = *c.vecNested[i];
                PlanWrites(nested, false, nested.bClean ? nGroup : ++nGroups, nGroups, plan,
                           bExact);
            }
            continue;
        }
        const std::string target = TargetName(name);
        if (LeavesFolder(target)) continue;
        plan.push_back({target, it.strData, IsFolderRecord(it, name), NamesDevice(target), nGroup});
    }
}

// Every (name -> content) the generator put anywhere, for the check that
// each file present is one of them, whole.
void CollectMeant(const CArchiveCase& c, std::map<std::wstring, std::set<std::string>>& byName,
                  std::set<std::string>& anyContent) {
    for (size_t i = 0; i < c.arc.vecItems.size(); ++i) {
        const Item& it = c.arc.vecItems[i];
        const std::string name = ReportedName(it, nullptr);
        byName[NormalPath(Widen(TargetName(name), CP_UTF8))].insert(it.strData);
        byName[NormalPath(Widen(name, CP_UTF8))].insert(it.strData);
        anyContent.insert(it.strData);
        if (c.vecNested[i]) CollectMeant(*c.vecNested[i], byName, anyContent);
    }
}

bool ReadWhole(const std::wstring& path, std::string& out) {
    CAutoHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.IsValid()) return false;
    out.clear();
    std::vector<char> buf(65536);
    DWORD n = 0;
    while (ReadFile(h.Get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0)
        out.append(buf.data(), n);
    return true;
}

bool IsDirectoryW(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Files below `dir` (relative paths), recursively.
void ListFiles(const std::wstring& dir, const std::wstring& rel, std::vector<std::wstring>& files) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring sub = rel.empty() ? name : rel + L"\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ListFiles(dir + L"\\" + name, sub, files);
        else
            files.push_back(sub);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

std::vector<std::wstring> Entries(const std::wstring& dir, const std::wstring& pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\" + pattern).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return names;
}

void RemoveTreeW(const std::wstring& path) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring sub = path + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTreeW(sub);
            } else {
                SetFileAttributesW(sub.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(sub.c_str());
            }
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryW(path.c_str());
}

std::wstring ParentOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

// Writes `data` to base\\rel, creating the folders on the way. False when a
// file already stands where a folder is needed (or any other failure).
bool WriteOldFile(const std::wstring& base, const std::wstring& rel, const std::string& data) {
    size_t nSep = 0;
    while ((nSep = rel.find(L'\\', nSep)) != std::wstring::npos) {
        const std::wstring dir = base + L"\\" + rel.substr(0, nSep);
        if (!IsDirectoryW(dir) && !CreateDirectoryW(dir.c_str(), nullptr)) return false;
        ++nSep;
    }
    CAutoHandle h(CreateFileW((base + L"\\" + rel).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.IsValid()) return false;
    DWORD n = 0;
    return WriteFile(h.Get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr) &&
           n == data.size();
}

class ArchiveFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        m_wstrSandbox = Widen(m_sandbox.Path(), CP_ACP);
        wchar_t szTemp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH, szTemp);
        m_wstrTemp = szTemp;
        while (!m_wstrTemp.empty() && m_wstrTemp.back() == L'\\') m_wstrTemp.pop_back();
        wchar_t szCwd[MAX_PATH + 1] = {};
        GetCurrentDirectoryW(MAX_PATH, szCwd);
        m_wstrCwd = szCwd;
        while (!m_wstrCwd.empty() && m_wstrCwd.back() == L'\\') m_wstrCwd.pop_back();
        // Places an escaping name could reach; none may hold the stem.
        m_vecWatched = {m_wstrSandbox, m_wstrTemp, ParentOf(m_wstrTemp), m_wstrCwd, L"C:", L"Z:"};
        for (const std::wstring& dir : m_vecWatched)
            for (const std::wstring& name : Entries(dir, Widen(kEscapeStem, CP_ACP) + L"*"))
                m_setBefore.insert(dir + L"\\" + name);
    }

    void RunCases(Damage damage, uint64_t nSeedBase, uint64_t nDefaultCases) {
        const uint64_t nCases = FuzzCaseCount(nDefaultCases);
        double dSlowest = 0;
        uint64_t nSlowestSeed = 0, nTrue = 0, nExact = 0;
        for (uint64_t i = 0; i < nCases; ++i) {
            const uint64_t nSeed = FuzzCaseSeed(nSeedBase, i);
            double dSeconds = 0;
            bool bResult = false, bExact = false;
            RunCase(nSeed, damage, dSeconds, bResult, bExact);
            if (dSeconds > dSlowest) {
                dSlowest = dSeconds;
                nSlowestSeed = nSeed;
            }
            nTrue += bResult;
            nExact += bExact;
            if (::testing::Test::HasFatalFailure() || m_nFailures > 20) break;
        }
        std::printf(
            "[fuzz] code page %u: %llu cases, %llu installed whole, %llu with an exact plan; "
            "slowest %.3f s (seed %llu)\n",
            GetACP(), static_cast<unsigned long long>(nCases),
            static_cast<unsigned long long>(nTrue), static_cast<unsigned long long>(nExact),
            dSlowest, static_cast<unsigned long long>(nSlowestSeed));
        for (const auto& kv : m_mapKinds)
            std::printf("[fuzz]   %6llu cases with %s\n",
                        static_cast<unsigned long long>(kv.second), kv.first.c_str());
    }

    void RunCase(uint64_t nSeed, Damage damage, double& dSeconds, bool& bResult, bool& bExactOut) {
        CGenerator gen(nSeed);
        const std::unique_ptr<CArchiveCase> pkg = gen.Package(damage);
        for (const std::string& k : pkg->setKinds) ++m_mapKinds[k];
        std::string strNotes;
        for (const std::string& n : pkg->vecNotes) strNotes += (strNotes.empty() ? "" : ", ") + n;
        const std::string why = FuzzReplay(nSeed) +
                                (strNotes.empty() ? "" : " [" + strNotes + "]") +
                                "\n  items:" + Describe(*pkg) + "\n ";

        const std::wstring caseDir = m_wstrSandbox + L"\\c";
        const std::wstring base = caseDir + L"\\data";
        CreateDirectoryW(caseDir.c_str(), nullptr);
        CreateDirectoryW(base.c_str(), nullptr);
        const std::string archive = m_sandbox.Path() + "\\c\\temp.zip";
        WriteFileBytes(archive, pkg->strBytes);

        // Half of the cases upgrade: an older file already lies under every
        // name the package means to write a file to.
        std::vector<CWrite> planned;
        bool bPlannedExact = true;
        int nPlannedGroups = 0;
        PlanWrites(*pkg, true, 0, nPlannedGroups, planned, bPlannedExact);
        std::map<std::wstring, std::string> oldFiles;  // NormalPath -> old content
        if (CFuzzRng(nSeed ^ 0x01D0F11E5ull).Chance(50)) {
            for (const CWrite& w : planned) {
                if (w.bFolder || w.bImpossible) continue;
                const std::wstring rel = Widen(w.strTarget, CP_UTF8);
                const std::wstring key = NormalPath(rel);
                if (key.empty() || oldFiles.count(key)) continue;
                const std::string old = "previous version of " + Narrow(key, CP_UTF8);
                if (WriteOldFile(base, key, old)) oldFiles[key] = old;
            }
        }

        const LARGE_INTEGER t0 = FuzzNow();
        bResult = UnpackArchive(archive, Narrow(base, CP_ACP), RoomCheck()) == UnpackResult::kWhole;
        dSeconds = FuzzSecondsSince(t0);
        Expect(dSeconds < kCaseSecondsBound, why + ": took " + std::to_string(dSeconds) + " s");

        // Nothing outside the data folder.
        for (const std::wstring& name : Entries(caseDir, L"*"))
            Expect(name == L"data" || name == L"temp.zip",
                   why + ": written beside the data folder: " + Narrow(name, CP_UTF8));
        for (const std::wstring& dir : m_vecWatched) {
            for (const std::wstring& name : Entries(dir, Widen(kEscapeStem, CP_ACP) + L"*")) {
                const std::wstring full = dir + L"\\" + name;
                if (m_setBefore.count(full)) continue;
                Expect(false, why + ": escaped to " + Narrow(full, CP_UTF8));
                RemoveTreeW(full);
                DeleteFileW(full.c_str());
            }
        }

        // No old file is lost: it holds its old content or an item's.
        for (const auto& kv : oldFiles) {
            std::string content;
            Expect(ReadWhole(base + L"\\" + kv.first, content),
                   why + ": the old file " + Narrow(kv.first, CP_UTF8) + " is gone");
        }

        // Each file present is an item of that name, whole, or an old file
        // as it was.
        std::map<std::wstring, std::set<std::string>> byName;
        std::set<std::string> anyContent;
        CollectMeant(*pkg, byName, anyContent);
        std::vector<std::wstring> files;
        ListFiles(base, L"", files);
        for (const std::wstring& rel : files) {
            std::string content;
            const bool bRead = ReadWhole(base + L"\\" + rel, content);
            Expect(bRead, why + ": cannot read back " + Narrow(rel, CP_UTF8));
            if (!bRead) continue;
            const auto old = oldFiles.find(NormalPath(rel));
            if (old != oldFiles.end() && old->second == content) continue;
            if (pkg->bNamesKnown) {
                const auto it = byName.find(NormalPath(rel));
                Expect(it != byName.end(), why + ": a file no item names: " + Narrow(rel, CP_UTF8));
                if (it != byName.end())
                    Expect(it->second.count(content) > 0,
                           why + ": " + Narrow(rel, CP_UTF8) + " is not whole (" +
                               std::to_string(content.size()) + " bytes)");
            } else {
                Expect(anyContent.count(content) > 0,
                       why + ": " + Narrow(rel, CP_UTF8) + " holds no item's whole content (" +
                           std::to_string(content.size()) + " bytes)");
            }
        }

        // True only when every item that should be written was written whole.
        std::vector<CWrite> plan;
        bool bExact = pkg->bNamesKnown;
        int nGroups = 0;
        PlanWrites(*pkg, true, 0, nGroups, plan, bExact);
        std::map<std::wstring, const CWrite*> last;
        std::map<int, std::string> mapImpossible;
        for (const CWrite& w : plan) {
            if (w.bImpossible)
                mapImpossible.emplace(w.nGroup, w.strTarget.size() >= MAX_PATH
                                                    ? "an item with a name too long to unpack"
                                                    : "the device-named item " + w.strTarget);
            else
                last[NormalPath(Widen(w.strTarget, CP_UTF8))] = &w;
        }
        // Per group: written at all, and the first item that was not.
        std::map<int, bool> anyWritten;
        std::map<int, std::string> firstMissing;
        for (const auto& kv : mapImpossible) firstMissing[kv.first] = kv.second;
        for (const auto& kv : last) {
            const CWrite& w = *kv.second;
            const std::wstring full = base + L"\\" + Widen(w.strTarget, CP_UTF8);
            std::string content;
            const bool bWritten =
                w.bFolder ? IsDirectoryW(full) : ReadWhole(full, content) && content == w.strData;
            if (bWritten && !w.bFolder) anyWritten[w.nGroup] = true;
            if (!bWritten && !firstMissing.count(w.nGroup))
                firstMissing[w.nGroup] = w.strTarget;
        }
        bool bAllWritten = true;
        std::string strMissing;
        for (const auto& kv : firstMissing) {
            if (kv.first != 0 && !anyWritten[kv.first]) continue;  // that archive never opened
            bAllWritten = false;
            if (strMissing.empty()) strMissing = kv.second;
        }
        if (bResult) Expect(bAllWritten, why + ": true, but not written whole: " + strMissing);
        if (pkg->bClean && bExact)
            Expect(bResult == bAllWritten,
                   why + ": an undamaged package gave " + (bResult ? "true" : "false") + " while " +
                       (bAllWritten ? "every item was written" : strMissing + " was not written"));
        bExactOut = pkg->bClean && bExact;
        RemoveTreeW(caseDir);
    }

    void Expect(bool bOk, const std::string& msg) {
        if (bOk) return;
        ++m_nFailures;
        ADD_FAILURE() << msg;
    }

    CTempDir m_sandbox;
    std::wstring m_wstrSandbox, m_wstrTemp, m_wstrCwd;
    std::vector<std::wstring> m_vecWatched;
    std::set<std::wstring> m_setBefore;
    std::map<std::string, uint64_t> m_mapKinds;
    int m_nFailures = 0;
};

}  // namespace

// Undamaged packages with every kind of name: the result is exact.
TEST_F(ArchiveFuzz, UndamagedPackagesWithHostileNames) { RunCases(Damage::None, 0x1000000, 200); }

// Header fields damaged one at a time: sizes, CRCs, offsets, methods, flags,
// ZIP64 fields, end records, duplicated and overlapping records.
TEST_F(ArchiveFuzz, DamagedHeaderFields) { RunCases(Damage::Fields, 0x2000000, 250); }

// Bytes flipped, cut, inserted or copied anywhere, nested archives included.
TEST_F(ArchiveFuzz, DamagedBytes) { RunCases(Damage::Bytes, 0x3000000, 200); }
