/*
 * Checks lookup by name, first in sets built by hand over local byte vectors and then in the
 * embedded set FS. A hit must hand back the stored bytes, and a miss must give an error that
 * quotes the name asked for.
 */
#include "assets/asset_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quennick::assets {
namespace {

TEST(AssetSet, ReadGivesTheStoredBytesOfAnExactName) {
  const std::vector<std::uint8_t> logo = {1, 2, 3};
  const std::vector<std::uint8_t> other = {9};
  const AssetSet set{{{"logo.png", logo}, {"receiver.jpeg", other}}};

  auto got = set.Read("logo.png");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Comparing addresses rather than contents shows that Read gives a view of the stored bytes; a
  // copy would hold equal values elsewhere and fail.
  EXPECT_EQ(got->data(), logo.data());
  EXPECT_EQ(got->size(), logo.size());
}

TEST(AssetSet, ReadFailsForAnyNameNotStoredExactly) {
  const std::vector<std::uint8_t> logo = {1, 2, 3};
  const AssetSet set{{{"logo.png", logo}}};
  // Case counts, and there are no folders, patterns or path forms.
  for (const char* name :
       {"Logo.png", "LOGO.PNG", "logo.PNG", "logo", "logo.png ", "/logo.png", "./logo.png", "*.png", "", "icon.png"}) {
    auto got = set.Read(name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().Text(), "open " + std::string(name) + ": file does not exist");
  }
}

TEST(AssetSet, EmbeddedSetHoldsExactlyTheFourPicturesAtItsRoot) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : FS.files) {
    names.insert(name);
    EXPECT_FALSE(bytes.empty()) << name;
  }
  // Equality fails both for a missing picture and for an extra one.
  EXPECT_EQ(names, (std::set<std::string>{"background.png", "connection-diagram.png", "icon.png", "logo.png"}));
  EXPECT_FALSE(FS.Read("receiver.jpeg").has_value());
}

}  // namespace
}  // namespace quennick::assets
