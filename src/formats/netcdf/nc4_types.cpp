// The input's own types (compound, enumeration, opaque, variable length)
// made again in the output, each from the output's copies of the types it
// is made of.
#include "formats/netcdf/nc4.h"

#include <netcdf.h>

#include <algorithm>
#include <array>

namespace {

// Remakes a group's user-defined types in the output and records each input id with its output id,
// so that later definitions can name the output's type. define_types asks the library for the kind
// of each type and hands it to the matching define call; the types of fields and the base of a
// variable-length type go through mapped first. The map belongs to the caller and grows from call
// to call, so a type must be in it before another that uses it is made. The first library failure
// ends the work, and its words go back to the caller.
struct type_maker {
    std::map<int, int> *types = nullptr;
    std::string error;
};

bool ok(type_maker &t, int status)
{
    if (status != NC_NOERR) {
        t.error = nc_strerror(status);
    }
    return status == NC_NOERR;
}

// An id that is not in the map goes through unchanged, which is right for an atomic type, as
// NC_INT has the same number in both files.
nc_type mapped(const type_maker &t, nc_type type)
{
    const auto made = t.types->find(type);
    return made == t.types->end() ? type : made->second;
}

bool define_compound(type_maker &t, int in_group, nc_type type, int group, const char *name, std::size_t size,
                     std::size_t fields, nc_type &made)
{
    if (!ok(t, nc_def_compound(group, size, name, &made))) {
        return false;
    }
    // The total size and each field's offset are taken over as they are, so any padding between
    // fields stays. A field that is itself an array has a rank above 0 and needs the call that
    // takes its sizes.
    for (std::size_t f = 0; f < fields; ++f) {
        std::array<char, NC_MAX_NAME + 1> field{};
        std::size_t offset = 0;
        nc_type field_type = 0;
        int rank = 0;
        std::array<int, NC_MAX_VAR_DIMS> sizes{};
        if (!ok(t, nc_inq_compound_field(in_group, type, static_cast<int>(f), field.data(), &offset,
                                         &field_type, &rank, sizes.data()))) {
            return false;
        }
        const nc_type inner = mapped(t, field_type);
        if (!(rank > 0 ? ok(t, nc_insert_array_compound(group, made, field.data(), offset, inner, rank,
                                                        sizes.data()))
                       : ok(t, nc_insert_compound(group, made, field.data(), offset, inner)))) {
            return false;
        }
    }
    return true;
}

bool define_enum(type_maker &t, int in_group, nc_type type, int group, const char *name, nc_type base,
                 std::size_t members, nc_type &made)
{
    if (!ok(t, nc_def_enum(group, base, name, &made))) {
        return false;
    }
    for (std::size_t m = 0; m < members; ++m) {
        std::array<char, NC_MAX_NAME + 1> member{};
        // Eight bytes hold a value of the widest integer an enumeration can be based on; the
        // library fills only as many as the base type has.
        std::array<char, sizeof(long long)> value{};
        if (!ok(t, nc_inq_enum_member(in_group, type, static_cast<int>(m), member.data(), value.data())) ||
            !ok(t, nc_insert_enum(group, made, member.data(), value.data()))) {
            return false;
        }
    }
    return true;
}

// The group's own types, made again in the output in the order the input
// lists them, each from the output's copies of the types it is made of.
bool define_types(type_maker &t, int in_group, int group)
{
    std::vector<nc_type> types;
    if (!ok(t,
            nc4_list<int>([in_group](int *n, nc_type *found) { return nc_inq_typeids(in_group, n, found); },
                          types))) {
        return false;
    }
    // Gone through by ascending id, whatever order the library lists them in. A type met before
    // one it is made of would be given the input's id, which means nothing in the output.
    std::sort(types.begin(), types.end());
    for (const nc_type type : types) {
        std::array<char, NC_MAX_NAME + 1> name{};
        std::size_t size = 0;
        nc_type base = 0;
        std::size_t fields = 0;
        int kind = 0;
        if (!ok(t, nc_inq_user_type(in_group, type, name.data(), &size, &base, &fields, &kind))) {
            return false;
        }
        nc_type made = 0;
        bool defined = false;
        switch (kind) {
        case NC_COMPOUND:
            defined = define_compound(t, in_group, type, group, name.data(), size, fields, made);
            break;
        case NC_ENUM:
            defined = define_enum(t, in_group, type, group, name.data(), base, fields, made);
            break;
        case NC_OPAQUE:
            defined = ok(t, nc_def_opaque(group, size, name.data(), &made));
            break;
        case NC_VLEN:
            defined = ok(t, nc_def_vlen(group, name.data(), mapped(t, base), &made));
            break;
        default:
            t.error = nc_strerror(NC_EBADTYPE);
            break;
        }
        if (!defined) {
            return false;
        }
        (*t.types)[type] = made;
    }
    return true;
}

} // namespace

// Entries are added to types and the old ones kept, so one map can serve group after group. The
// error is overwritten either way and is empty on success.
bool nc4_define_types(int in_group, int group, std::map<int, int> &types, std::string &error)
{
    type_maker t;
    t.types = &types;
    const bool made = define_types(t, in_group, group);
    error = t.error;
    return made;
}
