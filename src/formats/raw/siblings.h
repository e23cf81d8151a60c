// The names beside a map: each directory listed once a run, as GDAL keeps a
// file's siblings, names found in any case, the spellings GDAL tries, and
// the small files read from beside a map.
#ifndef MAP_SHIFT_GEOREF_SIBLINGS_H
#define MAP_SHIFT_GEOREF_SIBLINGS_H

#include "formats/raw/header_types.h"

#include <cstddef>
#include <string>
#include <vector>

// One directory's names, as listed.
struct sibling_listing {
    std::string dir;
    std::vector<std::string> names;
    bool failed = false; // the listing failed for another reason than absence
};

// The lookup's state, made once a run and passed to every step that looks
// beside a map.
struct georef_lookup {
    std::vector<sibling_listing> listings;
    // Set by a look that failed for another reason than absence, since the
    // step began: what the step found then cannot be trusted.
    bool unsure = false;
};

// Where the last part of `path` starts.
std::size_t sibling_name_start(const std::string &path);

// `path` without its extension, if its last part has one.
std::string sibling_without_extension(const std::string &path);

// The directory of `path`: "." where it names none.
std::string sibling_directory(const std::string &path);

// Whether two paths name entries of one directory.
bool sibling_same_directory(const std::string &a, const std::string &b);

// The names in `dir` equal to `wanted` in any case, sorted, as GDAL finds a
// file in a directory's listing.
std::vector<std::string> siblings_any_case(georef_lookup &lookup, const std::string &dir,
                                           const std::string &wanted);

// The names in `dir` of `stem`, in any case, with an extension, sorted.
std::vector<std::string> siblings_with_stem(georef_lookup &lookup, const std::string &dir,
                                            const std::string &stem);

// Whether `dir` holds more names than GDAL lists: it then tries a few
// spellings instead.
bool siblings_too_many(georef_lookup &lookup, const std::string &dir);

// The one file in `dir` named `name` in any case, as a path; empty where
// there is none, and `second` set where there are two.
std::string sibling_one_any_case(georef_lookup &lookup, const std::string &dir, const std::string &name,
                                 std::string &second);

// Whether anything is at `path`, as GDAL's existence test sees it, and
// whether a regular file is.
bool sibling_exists(georef_lookup &lookup, const std::string &path);
bool sibling_is_file(georef_lookup &lookup, const std::string &path);

// NAME.ext in the spellings GDAL tries, in its order: as spelled, the whole
// name in capitals, then in small letters; each once.
std::vector<std::string> sibling_spellings(const std::string &stem_path, const std::string &extension);

// The first of those spellings that exists; empty where none does.
std::string sibling_companion(georef_lookup &lookup, const std::string &stem_path,
                              const std::string &extension);

// Reads the whole file at `path`, at most `max` bytes: lookup_too_long
// where it holds more, lookup_unreadable where it would not open or read.
lookup_result sibling_read(const std::string &path, std::size_t max, std::string &text);

#endif
