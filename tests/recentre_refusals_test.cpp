// Every reason a header is refused has words of its own.
#include "map_refusals.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Refusals, EveryReasonHasItsOwnWords)
{
    std::set<std::string> seen;
    for (int why = parse_ok + 1; why < parse_results; ++why) {
        SCOPED_TRACE(why);
        const std::string text = refusal_text({static_cast<parse_result>(why), "NAMED", "VALUE"});
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, "it cannot be read");
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
    EXPECT_EQ(refusal_text({}), "");
}

} // namespace
