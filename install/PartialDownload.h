// What a broken download leaves for the next try: the bytes that arrived,
// in <work>\<name>_<md5>.part, and what the server said of the file, in
// <work>\<name>_<md5>.part.info. The name carries the package's MD5, so a
// partial can only ever be continued by the package it came from.
#pragma once

#include <string>
#include <vector>

#include "service/HttpClient.h"

std::string PartialPathFor(const std::string& strWorkDir, const std::string& strName, const std::string& strMd5);

// The info file's text: "etag\t<v>", "last-modified\t<v>", "length\t<n>" lines.
std::string FormatPartialInfo(const DownloadHeaders& headers);
// A resume of strPart from its info: true only when the partial has bytes,
// fewer than the whole, and the server gave a validator (ETag, else
// Last-Modified) and the whole length.
bool LoadResume(const std::string& strPart, DownloadResume& resume);
void WritePartialInfo(const std::string& strPart, const DownloadHeaders& headers);
void DeletePartial(const std::string& strPart);

// Deletes every partial (and its info) in strWorkDir whose path
// (PartialPathFor) is not in vecKeep.
void RemoveStalePartials(const std::string& strWorkDir, const std::vector<std::string>& vecKeep);
