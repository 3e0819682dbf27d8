/*
 * Runs tables of locations through joining, password cutting and provider lookup, comparing whole
 * strings or codes. Failures are examined through the error chain: the outer code and function
 * belong to the caller, the next code is the cause, and the formatted text is searched for the
 * password. Several cases differ in one detail, such as letter case or a trailing slash, to pin
 * down where a rule stops applying.
 */
#include "plugin/file/paths/location_uri.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/uri/parsed_uri.h"

namespace {

constexpr uint64_t kSiteConstant = 0x3B0E6D91C4A27F50;

// Cuts each unit to one char, which is enough for the ASCII text of these cases; it serves only
// trace labels and failure output.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Goes through the record's own operations table, so it works for whichever kind of record the
// error holds.
std::u16string Text(const Common::Error& error) {
  std::u16string text;
  error.GetRecord()->operations->GetRecordText(text, error.GetRecord());
  return text;
}

TEST(ConcatUri, AppendsOneComponentInTheLocationsOwnForm) {
  // The bases cover plain paths, file URIs with one and three slashes, and other schemes with a
  // query, port or fragment. The "%26" has to stay escaped: as a bare "&" it would split the
  // bucket value into a second parameter.
  const struct {
    std::u16string base;
    std::u16string name;
    std::u16string joined;
  } kCases[] = {
      {u"/var/backups", u"a.tib", u"/var/backups/a.tib"},
      {u"/var/backups/", u"a.tib", u"/var/backups/a.tib"},
      {u"file:///var/backups", u"a.tib", u"file:///var/backups/a.tib"},
      {u"file:/var/backups", u"a.tib", u"file:/var/backups/a.tib"},
      {u"qorv://h/online?provider=Google&bucket=a%26b", u"x",
       u"qorv://h/online/x?provider=Google&bucket=a%26b"},
      {u"ftp://host/data", u"a.tib", u"ftp://host/data/a.tib"},
      {u"ftp://host/data/", u"a.tib", u"ftp://host/data/a.tib"},
      {u"ftp://u@host:21/data#top", u"a.tib", u"ftp://u@host:21/data/a.tib#top"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.base));
    EXPECT_EQ(ConcatUri(TARVO_ERROR_SITE(kSiteConstant), c.base, c.name), c.joined);
  }
}

TEST(ConcatUri, FailuresNameTheLocationWithoutItsPassword) {
  // Two causes come from an empty name on a URI that is not a file, the third from an empty base.
  // Only the first base holds a password, so it is the one that tests the cut.
  const struct {
    std::u16string base;
    std::u16string name;
    uint32_t cause;
  } kCases[] = {
      {u"app://u:pw@h/x", u"", 0x15d013b},
      {u"ftp://host/data", u"", 0x15d013b},
      {u"", u"a", 0x260001},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.base));
    try {
      ConcatUri(TARVO_ERROR_SITE_AT(kSiteConstant, "Caller", 7), c.base, c.name);
      FAIL() << "joined";
    } catch (const Common::Error& error) {
      const auto codes = file_testing::ChainCodes(error);
      // Stops the test here if there is no cause, since codes[1] below would then read past the
      // end.
      ASSERT_GE(codes.size(), 2u);
      EXPECT_EQ(codes[0], kCannotConcatenateUriError);
      EXPECT_EQ(codes[1], c.cause);
      // The site passed in has to be the one reported, not the "ConcatUri" site used inside the
      // join.
      EXPECT_STREQ(error.GetRecord()->function, "Caller");
      EXPECT_EQ(Text(error).find(u"pw"), std::u16string::npos) << Narrow(Text(error));
    }
  }
}

// A joined cloud location is still one: its query splits as the original's did.
TEST(ConcatUri, KeepsTheQueryReadable) {
  // The space in the name is escaped as "%20" while the existing "%3D" is left as written and not
  // escaped again; the query parser below turns it back into "=".
  const std::u16string joined =
      ConcatUri(TARVO_ERROR_SITE(kSiteConstant), u"qorv://h/store?provider=AmazonS3&k=%3D", u"a b");
  EXPECT_EQ(joined, u"qorv://h/store/a%20b?provider=AmazonS3&k=%3D");
  UriQueryParameters parameters;
  ParseUriQuery(ParsedUri(joined), parameters, 0);
  EXPECT_EQ(parameters, (UriQueryParameters{{u"provider", u"AmazonS3"}, {u"k", u"="}}));
}

TEST(CutLocationPassword, KeepsTheUserOnly) {
  // The second case has a colon in the password and an "@" in the query. In the fourth the colon
  // is the port's and the "@" lies in the path, and the last has no "://", so both come back
  // unchanged.
  const struct {
    std::u16string location;
    std::u16string cut;
  } kCases[] = {
      {u"app://u:pw@h/x", u"app://u@h/x"},
      {u"app://u:p:w@h:99/x?a=b@c", u"app://u@h:99/x?a=b@c"},
      {u"app://u@h/x", u"app://u@h/x"},
      {u"app://h:99/x@y", u"app://h:99/x@y"},
      {u"/plain/pa:th@x", u"/plain/pa:th@x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.location));
    EXPECT_EQ(CutLocationPassword(c.location), c.cut);
  }
}

TEST(CloudLocations, AreKnownByTheirProvider) {
  // The last four miss by one detail each: the case of the value, the case of the parameter name,
  // the path, and the case of the scheme.
  const struct {
    std::u16string text;
    CloudProvider provider;
  } kCases[] = {
      {u"", CloudProvider::kNone},
      {u"qorv://h/online?provider=Google", CloudProvider::kGoogle},
      {u"qorv://h/online?provider=Velmora", CloudProvider::kVelmora},
      {u"qorv://h/online?provider=MicrosoftAzure", CloudProvider::kMicrosoftAzure},
      {u"qorv://h/online?provider=AmazonS3", CloudProvider::kAmazonS3},
      {u"qorv://h/online?provider=S3Compatible", CloudProvider::kS3Compatible},
      {u"qorv://h/online?provider=google", CloudProvider::kNone},
      {u"qorv://h/online?Provider=Google", CloudProvider::kNone},
      {u"qorv://h/offline?provider=Google", CloudProvider::kNone},
      {u"QORV://h/online?provider=Google", CloudProvider::kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Narrow(c.text));
    EXPECT_EQ(GetCloudProvider(c.text), c.provider);
  }
  EXPECT_TRUE(IsVelmoraCloudUri(u"qorv://h/online?provider=Google"));
  // Both fail the prefix test, so the answer is a plain false.
  EXPECT_FALSE(IsVelmoraCloudUri(u"QORV://h/online?provider=Google"));
  EXPECT_FALSE(IsVelmoraCloudUri(u"ftp://h/online?provider=Google"));
  try {
    // Scheme and path match but the provider is unknown, so this has to throw rather than return
    // false, and the message must not show the password.
    IsVelmoraCloudUri(u"qorv://u:secret@h/online?provider=google");
    FAIL() << "an unknown provider passed";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetRecord()->code, kFailedToResolveFilePathError);
    EXPECT_EQ(Text(error).find(u"secret"), std::u16string::npos);
  }
}

}  // namespace
