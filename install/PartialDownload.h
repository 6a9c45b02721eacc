// What a broken download leaves for the next try: the bytes that arrived,
// in <work>\<name>_<md5>.part, and what the server said of the file, in
// <work>\<name>_<md5>.part.info. The name carries the package's MD5, so a
// partial can only ever be continued by the package it came from.
#pragma once

#include <string>
#include <vector>

#include "service/HttpClient.h"

// The partial of package strName (its MD5 strMd5), <work>\<name>_<md5>.part,
// when that file name passes the work folder's name rule (IsWorkFileName);
// any other package is downloaded into one file that is never resumed
// (IsResumablePartial false), so a name of the service's never becomes a
// device or a path outside the folder.
std::string PartialPathFor(const std::string& strWorkDir, const std::string& strName, const std::string& strMd5);
// Is strPart (a PartialPathFor path) one that a broken download is resumed
// from? LoadResume and WritePartialInfo do nothing for any other.
bool IsResumablePartial(const std::string& strPart);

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
