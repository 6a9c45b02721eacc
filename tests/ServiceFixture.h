// Access to the local update service from a test program: its address, the
// scenario that shapes its answers, and the log of requests it received.
// The environment comes from the CTest fixture (tests/service-env.sh).
#pragma once

#include <windows.h>

#include <json/reader.h>
#include <json/value.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TestUtil.h"

inline std::string TestEnv(const char* pszName) {
    const char* psz = std::getenv(pszName);
    return psz ? psz : "";
}

// https://localhost:<port> + path
inline std::string ServiceUrl(const std::string& strPath) { return TestEnv("KESTROVA_TEST_SERVICE") + strPath; }
// The fixture's folder: the lane's (KESTROVA_TEST_ENV_DIR, a host path that
// Wine shows on drive Z:), else <build>/testenv; test programs live in
// <build>/tests/<area>.
inline std::string ServiceEnvDir() {
    std::string strHost = TestEnv("KESTROVA_TEST_ENV_DIR");
    if (!strHost.empty() && strHost[0] == '/') {
        for (char& c : strHost)
            if (c == '/') c = '\\';
        return "Z:" + strHost;
    }
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string strDir = szPath;
    strDir.erase(strDir.find_last_of("\\/"));
    return strDir + "\\..\\..\\testenv";
}
inline std::string ServiceStateDir() { return ServiceEnvDir() + "\\state"; }
inline std::string ServiceCertDir() { return ServiceEnvDir() + "\\certs"; }

// Replaces the service's scenario (read anew by the service per request).
inline void WriteScenario(const std::string& strJson) {
    const std::string strPath = ServiceStateDir() + "\\scenario.json";
    WriteFileBytes(strPath + ".tmp", strJson);
    MoveFileExA((strPath + ".tmp").c_str(), strPath.c_str(), MOVEFILE_REPLACE_EXISTING);
}

inline void ClearRequests() { DeleteFileA((ServiceStateDir() + "\\requests.log").c_str()); }

// The requests the service logged since the last ClearRequests.
inline std::vector<Json::Value> ReadRequests() {
    std::vector<Json::Value> vec;
    std::istringstream lines(ReadFileBytes(ServiceStateDir() + "\\requests.log"));
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        Json::Value v;
        std::string errors;
        std::istringstream in(line);
        if (Json::parseFromStream(builder, in, &v, &errors)) vec.push_back(v);
    }
    return vec;
}
