// The engine as the web page's worker calls it: a file in the worker's memory
// file system is probed or reversed, and the answer comes back as JSON text.
// The same engine, options and naming as zintaro-cli, one file at a time, on
// the calling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace web {

// Told the frames done of the file in hand: first (0, total), then as frames
// are done, at most every kProgressGap apart but always the last one.
using ProgressSink = std::function<void(std::uint32_t done, std::uint32_t total)>;

// {"ok":true,"format":"GIF"|"APNG"|"WebP","width":W,"height":H,"frames":N}, or
// {"ok":false,"error":"<reason>"}: from the file's index and headers, no
// frame decoded.
std::string Probe(const std::string& path);

// Reverses path into outFolder as zintaro-cli [--boomerang] [--quality Q]
// [--strict] -d outFolder path does. options: a JSON object with
// "boomerang" (bool), "quality" (null or 0..100) and "strict" (bool), each
// optional. The result: {"status":"written"|"failed"|"cancelled",
// "output":..., "name":..., "frames":N, "error":..., "damage":[...],
// "notes":[...]}.
std::string Reverse(const std::string& path, const std::string& outFolder, const std::string& options,
                    const ProgressSink& progress = {});

// Text as a JSON string, quotes included.
std::string JsonString(const std::string& text);

}  // namespace web
