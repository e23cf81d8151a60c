// The names beside a map, listed once a directory, and the small files read
// from beside it.
#include "formats/raw/siblings.h"

#include "io/map_io.h"
#include "io/map_names.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Past so many names GDAL lists none.
constexpr std::size_t listing_max = 1000;

// Reads errno, so it has to be called straight after the call that failed. ENOENT and ENOTDIR mean
// nothing is there; another code, such as EACCES, leaves it open whether something is.
bool failed_for_another_reason()
{
    return errno != ENOENT && errno != ENOTDIR;
}

// The listing of `dir`, read the first time it is asked for.
const sibling_listing &listing_of(georef_lookup &lookup, const std::string &dir)
{
    // Directories are matched by their exact text, so one directory spelled two ways is listed
    // twice.
    const auto known = std::find_if(lookup.listings.begin(), lookup.listings.end(),
                                    [&dir](const sibling_listing &l) { return l.dir == dir; });
    if (known != lookup.listings.end()) {
        // A kept failure is raised again on each use, since a step may have cleared `unsure` after
        // the listing was made. Without this, later steps would take a partial listing as
        // complete.
        lookup.unsure = lookup.unsure || known->failed;
        return *known;
    }
    sibling_listing listing{dir, {}, false};
    DIR *stream = opendir(dir.c_str());
    if (stream == nullptr) {
        listing.failed = failed_for_another_reason();
    }
    else {
        // readdir is safe here: one stream, one thread. Its end and its
        // failure both give nullptr; only errno tells them apart.
        errno = 0;
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        for (const dirent *entry = readdir(stream); entry != nullptr; entry = readdir(stream)) {
            listing.names.emplace_back(entry->d_name);
        }
        // Taken before closedir, which may change errno. Names read before a failure stay in the
        // listing.
        listing.failed = errno != 0;
        closedir(stream);
    }
    lookup.unsure = lookup.unsure || listing.failed;
    lookup.listings.push_back(std::move(listing));
    // The reference points into the vector, so it holds only until another directory is listed.
    // The listing is not refreshed: files made later in the run do not show in it.
    return lookup.listings.back();
}

std::string in_case(std::string name, int (*convert)(int))
{
    // The character goes through unsigned char because toupper and tolower are undefined for
    // negative values other than EOF.
    std::transform(name.begin(), name.end(), name.begin(),
                   [convert](unsigned char c) { return static_cast<char>(convert(c)); });
    return name;
}

} // namespace

std::size_t sibling_name_start(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

std::string sibling_without_extension(const std::string &path)
{
    const std::size_t dot = path.rfind('.');
    // A dot at or before the name's start is no extension: "v1.2/map" and ".hdr" come back whole,
    // while "a.b.hdr" gives "a.b".
    return dot == std::string::npos || dot <= sibling_name_start(path) ? path : path.substr(0, dot);
}

std::string sibling_directory(const std::string &path)
{
    const std::size_t name = sibling_name_start(path);
    // "/a.bil" has its name at 1, where the cut would give an empty string instead of the root.
    return name == 0 ? "." : name == 1 ? "/" : path.substr(0, name - 1);
}

bool sibling_same_directory(const std::string &a, const std::string &b)
{
    struct stat dir_a {};
    struct stat dir_b {};
    // Device and inode are compared, not text, so a linked directory matches its target. If either
    // directory cannot be examined, the answer is false.
    return stat(sibling_directory(a).c_str(), &dir_a) == 0 &&
           stat(sibling_directory(b).c_str(), &dir_b) == 0 && dir_a.st_dev == dir_b.st_dev &&
           dir_a.st_ino == dir_b.st_ino;
}

std::vector<std::string> siblings_any_case(georef_lookup &lookup, const std::string &dir,
                                           const std::string &wanted)
{
    std::vector<std::string> found;
    for (const std::string &name : listing_of(lookup, dir).names) {
        if (strcasecmp(name.c_str(), wanted.c_str()) == 0) {
            found.push_back(name);
        }
    }
    // readdir promises no order; sorting makes the pick among names that differ only in case
    // repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> siblings_with_stem(georef_lookup &lookup, const std::string &dir,
                                            const std::string &stem)
{
    std::vector<std::string> found;
    for (const std::string &name : listing_of(lookup, dir).names) {
        const std::string own = sibling_without_extension(name);
        // The size test demands an extension: for the stem "map", "MAP.hdr" matches, but "map" and
        // "map.old.hdr" do not.
        if (own.size() < name.size() && strcasecmp(own.c_str(), stem.c_str()) == 0) {
            found.push_back(name);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool siblings_too_many(georef_lookup &lookup, const std::string &dir)
{
    return listing_of(lookup, dir).names.size() > listing_max;
}

std::string sibling_one_any_case(georef_lookup &lookup, const std::string &dir, const std::string &name,
                                 std::string &second)
{
    const std::vector<std::string> names = siblings_any_case(lookup, dir, name);
    if (names.size() > 1) {
        // `second` is left as it was where fewer than two match, so the caller passes it in empty.
        // With "A.hdr" and "a.hdr", the first is returned and the second goes here.
        second = dir + "/" + names[1];
    }
    return names.empty() ? std::string{} : dir + "/" + names[0];
}

bool sibling_exists(georef_lookup &lookup, const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // False alone does not prove absence; the caller also has to look at `unsure`. stat
        // follows links, so a link to nothing counts as absent.
        lookup.unsure = lookup.unsure || failed_for_another_reason();
        return false;
    }
    return true;
}

bool sibling_is_file(georef_lookup &lookup, const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        lookup.unsure = lookup.unsure || failed_for_another_reason();
        return false;
    }
    // A directory gives false here without setting `unsure`.
    return S_ISREG(st.st_mode);
}

std::vector<std::string> sibling_spellings(const std::string &stem_path, const std::string &extension)
{
    const std::size_t name = sibling_name_start(stem_path);
    const std::string dir = stem_path.substr(0, name);
    const std::string spelled = stem_path.substr(name) + "." + extension;
    std::vector<std::string> all;
    for (const std::string &n : {spelled, in_case(spelled, std::toupper), in_case(spelled, std::tolower)}) {
        // "dem" with "hdr" gives dem.hdr and DEM.HDR only, as the small-letter form repeats the
        // first. The directory part keeps its case.
        if (std::find(all.begin(), all.end(), dir + n) == all.end()) {
            all.push_back(dir + n);
        }
    }
    return all;
}

std::string sibling_companion(georef_lookup &lookup, const std::string &stem_path,
                              const std::string &extension)
{
    const std::vector<std::string> spelled = sibling_spellings(stem_path, extension);
    const auto found = std::find_if(spelled.begin(), spelled.end(), [&lookup](const std::string &path) {
        return sibling_exists(lookup, path);
    });
    return found == spelled.end() ? std::string{} : *found;
}

lookup_result sibling_read(const std::string &path, std::size_t max, std::string &text)
{
    // Resolved as every name of a run is: a link planted by someone else
    // is not followed.
    io_place place;
    const int fd = io_resolve(path.c_str(), place) == map_done ? io_open_at(place, O_RDONLY | O_CLOEXEC) : -1;
    io_forget(place);
    if (fd < 0) {
        return lookup_unreadable;
    }
    // One byte more than allowed tells a file that is too long.
    text.assign(max + 1, '\0');
    std::size_t got = 0;
    const map_result read = io_read_upto(fd, text.data(), text.size(), &got);
    close(fd);
    // Cut to the bytes read before the result is checked, so no filler zeros remain. After a
    // failure the text may be partial.
    text.resize(got);
    if (read != map_done) {
        return lookup_unreadable;
    }
    // With `max` 10 the buffer holds 11: 10 bytes read pass, 11 are too long.
    return got > max ? lookup_too_long : lookup_ok;
}
