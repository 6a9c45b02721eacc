// Fuzzing the two INI readers with file contents of every kind: the
// settings file (autoupdate.ini) and the update manifest (update.ini).
//   - generated files with noise around the keys read exactly what the
//     generator wrote;
//   - any other content (binary, NULs, UTF-16, endless lines, thousands of
//     sections) reads without a crash and within the readers' bounds.
#include <windows.h>

#include <gtest/gtest.h>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <string>
#include <vector>

#include "local/Crypto.h"
#include "local/Settings.h"
#include "service/Manifest.h"
#include "tests/TestUtil.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// The vendor side of a protected value: AES-128-ECB over the UTF-8 text
// zero-filled to whole blocks, in hex.
std::string Protect(std::string plain, const std::string& key16) {
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption aes(
        reinterpret_cast<const CryptoPP::byte*>(key16.data()), 16);
    std::string cipher(plain.size(), '\0');
    aes.ProcessData(reinterpret_cast<CryptoPP::byte*>(&cipher[0]),
                    reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
    std::string hex;
    HexEncode(cipher, hex);
    return hex;
}

// Lines that carry nothing the readers look for; section headers only when
// bHeaders (elsewhere they would move the keys that follow).
std::string NoiseLine(CFuzzRng& rng, bool bHeaders = false) {
    switch (rng.Below(bHeaders ? 6 : 5)) {
        case 0:
            return "";
        case 1:
            return "other=" + std::to_string(rng.Below(1000));
        case 2:
            return "key with spaces = some value";
        case 3:
            return "noequalsign";
        case 4:
            return "x=" + std::string(static_cast<size_t>(rng.Int(1, 300)), 'n');
        default:
            return "[extra" + std::to_string(rng.Below(1000)) + "]";
    }
}

// Content of any kind, for the bounds checks.
std::string RandomContent(CFuzzRng& rng) {
    std::string s;
    if (rng.Chance(10)) s += rng.Chance(50) ? "\xFF\xFE" : "\xEF\xBB\xBF";  // byte-order marks
    const int nLines = rng.Int(0, rng.Chance(10) ? 3000 : 40);
    for (int i = 0; i < nLines; ++i) {
        switch (rng.Below(10)) {
            case 0:
                s += "[" + rng.Bytes(static_cast<size_t>(rng.Int(0, 40))) + "]";
                break;
            case 1:
                s += "[section" + std::to_string(i) + "]";
                break;
            case 2:
                s += "[" + std::string(static_cast<size_t>(rng.Int(100, 2000)), 'S') + "]";
                break;
            case 3:
                s += "MD5=" + rng.Bytes(static_cast<size_t>(rng.Int(0, 600)));
                break;
            case 4:
                s += rng.Pick({"[main]", "[msg]", "[MAIN]", "[ msg ]"});
                break;
            case 5:
                s += rng.Pick({"adk=", "adkv1=", "ads=", "ADS = "}) +
                     rng.Bytes(static_cast<size_t>(rng.Int(0, 400)));
                break;
            case 6:
                s += std::string(static_cast<size_t>(rng.Int(1000, 70000)),
                                 static_cast<char>('0' + rng.Below(10)));
                break;
            case 7:
                s += rng.Bytes(static_cast<size_t>(rng.Int(0, 200)));
                break;
            case 8:
                s += std::string(static_cast<size_t>(rng.Int(1, 8)), '\0');
                break;
            default:
                s += NoiseLine(rng, true);
                break;
        }
        s += rng.Pick({"\r\n", "\n", "\r", ""});
    }
    return s;
}

std::string Shown(const std::string& s) {
    std::string out;
    for (unsigned char c : s.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return s.size() > 200 ? out + "...(" + std::to_string(s.size()) + " bytes)" : out;
}

class FileReaderFuzz : public ::testing::Test {
protected:
    // A new file name per case: the profile functions cache what they read.
    std::string CasePath(const char* stem, uint64_t nSeed) {
        return m_dir / (stem + std::to_string(nSeed) + ".ini");
    }

    CTempDir m_dir;
    int m_nFailures = 0;
};

}  // namespace

// autoupdate.ini: generated settings with noise read back exactly; any
// content reads as at most 128 bytes without a NUL.
TEST_F(FileReaderFuzz, SettingsFile) {
    const uint64_t nCases = FuzzCaseCount(150);
    for (uint64_t i = 0; i < nCases && m_nFailures < 20; ++i) {
        const uint64_t nSeed = FuzzCaseSeed(0x7000000, i);
        CFuzzRng rng(nSeed);
        const std::string path = CasePath("settings", nSeed);
        const bool bGenerated = rng.Chance(50);
        std::string plain;
        if (bGenerated) {
            const std::string key = rng.Bytes(16);
            plain = std::string(static_cast<size_t>(rng.Int(0, 128)), ' ');
            for (char& c : plain) c = static_cast<char>(rng.Int(0x21, 0x7e));
            std::string keyHex, valueHex = Protect(plain, key);
            HexEncode(key, keyHex);
            if (rng.Chance(30)) CharUpperBuffA(&valueHex[0], static_cast<DWORD>(valueHex.size()));
            if (valueHex.size() + valueHex.size() / 2 < 259 && rng.Chance(30)) {
                // A value with anything but hex digits in it is damaged: it
                // reads as nothing, never as the digits that are left.
                std::string spaced;
                for (size_t k = 0; k < valueHex.size(); k += 2)
                    spaced += valueHex.substr(k, 2) + (rng.Chance(50) ? " " : "-");
                valueHex = spaced;
                plain.clear();
            }
            std::string text;
            for (int k = rng.Int(0, 3); k > 0; --k) text += NoiseLine(rng, true) + "\r\n";
            text += "[main]\r\n";
            for (int k = rng.Int(0, 2); k > 0; --k) text += NoiseLine(rng) + "\r\n";
            text += "adk=" + keyHex + "\r\n[msg]\r\n";
            for (int k = rng.Int(0, 2); k > 0; --k) text += NoiseLine(rng) + "\r\n";
            text += "adkv1=" + valueHex + "\r\n";
            for (int k = rng.Int(0, 3); k > 0; --k) text += NoiseLine(rng, true) + "\r\n";
            WriteFileBytes(path, text);
        } else {
            WriteFileBytes(path, RandomContent(rng));
        }
        std::string value;
        try {
            value = ReadProtectedSetting(path, rng.Chance(50) ? "adkv1" : "ads");
            if (bGenerated) value = ReadProtectedSetting(path, "adkv1");
        } catch (...) {
            ++m_nFailures;
            ADD_FAILURE() << FuzzReplay(nSeed) << ": the settings reader threw";
            continue;
        }
        if (bGenerated && value != plain) {
            ++m_nFailures;
            ADD_FAILURE() << FuzzReplay(nSeed) << ": read " << Shown(value) << " instead of "
                          << Shown(plain);
        }
        if (value.size() > 128 || value.find('\0') != std::string::npos) {
            ++m_nFailures;
            ADD_FAILURE() << FuzzReplay(nSeed) << ": a value of " << value.size()
                          << " bytes: " << Shown(value);
        }
        DeleteFileA(path.c_str());
    }
}

// update.ini: generated manifests with noise read back exactly (a name list
// too long for the reader's buffer gives a prefix of whole names); any
// content gives lower-case names and values within the buffers.
TEST_F(FileReaderFuzz, Manifest) {
    const uint64_t nCases = FuzzCaseCount(120);
    for (uint64_t i = 0; i < nCases && m_nFailures < 20; ++i) {
        const uint64_t nSeed = FuzzCaseSeed(0x8000000, i);
        CFuzzRng rng(nSeed);
        const std::string path = CasePath("update", nSeed);
        const bool bGenerated = rng.Chance(60);
        std::vector<ManifestEntry> model;
        size_t nListBytes = 1;  // the list's closing NUL
        if (bGenerated) {
            std::string text;
            const int nSections = rng.Chance(20) ? rng.Int(20, 120) : rng.Int(0, 8);
            // Now and then a list that ends right at the reader's 512 bytes.
            const size_t nBoundary = rng.Chance(25) ? static_cast<size_t>(rng.Int(506, 515)) : 0;
            for (int k = 0; nBoundary ? nListBytes < nBoundary : k < nSections; ++k) {
                std::string name = "p" + std::to_string(k) + "-";
                size_t len = rng.Chance(10) ? static_cast<size_t>(rng.Int(100, 300))
                                            : static_cast<size_t>(rng.Int(0, 12));
                if (nBoundary) {
                    // The last name fills the list to the wanted length.
                    const size_t nRoom = nBoundary - nListBytes;  // bytes left for name + NUL
                    if (nRoom < name.size() + 1 + 20)
                        len = nRoom > name.size() + 1 ? nRoom - name.size() - 1 : 0;
                }
                for (size_t n = 0; n < len; ++n)
                    name += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-"
                        [rng.Below(64)];
                std::string lower = name;
                for (char& ch : lower)
                    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
                const bool bMd5 = rng.Chance(85);
                std::string md5;
                if (bMd5) {
                    const size_t mlen =
                        rng.Chance(10) ? static_cast<size_t>(rng.Int(200, 400)) : 32;
                    for (size_t n = 0; n < mlen; ++n) md5 += "0123456789abcdefX"[rng.Below(17)];
                }
                text += "[" + name + "]\r\n";
                if (rng.Chance(20)) text += NoiseLine(rng) + "\r\n";
                if (bMd5) text += std::string(rng.Chance(20) ? "md5" : "MD5") + "=" + md5 + "\r\n";
                model.push_back({lower, md5.substr(0, 255)});
                nListBytes += name.size() + 1;
            }
            WriteFileBytes(path, text);
        } else {
            WriteFileBytes(path, RandomContent(rng));
        }
        std::vector<ManifestEntry> entries;
        try {
            ReadManifest(path, entries);
        } catch (...) {
            ++m_nFailures;
            ADD_FAILURE() << FuzzReplay(nSeed) << ": the manifest reader threw";
            continue;
        }
        std::string problem;
        if (entries.size() > 255)
            problem = std::to_string(entries.size()) + " entries from a 512-byte list";
        for (const ManifestEntry& e : entries) {
            if (e.strName.size() > 511 || e.strName.find('\0') != std::string::npos ||
                e.strName.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
                problem = "name " + Shown(e.strName);
            if (e.strMd5.size() > 255 || e.strMd5.find('\0') != std::string::npos)
                problem = "MD5 " + Shown(e.strMd5);
        }
        if (bGenerated && problem.empty()) {
            // A list that fits the buffer (with its closing NUL) is read whole;
            // a longer one gives the first names, each whole.
            const bool bFits = nListBytes <= 512;
            if (bFits ? entries.size() != model.size() : entries.size() > model.size())
                problem = std::to_string(entries.size()) + " entries of " +
                          std::to_string(model.size()) + " (list of " + std::to_string(nListBytes) +
                          " bytes)";
            for (size_t k = 0; k < entries.size() && k < model.size() && problem.empty(); ++k) {
                if (entries[k].strName != model[k].strName || entries[k].strMd5 != model[k].strMd5)
                    problem = "entry " + std::to_string(k) + " is " + Shown(entries[k].strName) +
                              "=" + Shown(entries[k].strMd5) + " instead of " +
                              Shown(model[k].strName) + "=" + Shown(model[k].strMd5);
            }
        }
        if (!problem.empty()) {
            ++m_nFailures;
            ADD_FAILURE() << FuzzReplay(nSeed) << ": " << problem;
        }
        DeleteFileA(path.c_str());
    }
}
