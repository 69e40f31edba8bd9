/*
 * Follows the invite and the request from creation through their encoded forms to verification.
 * The fixture makes two identities and one invite for each test, and `request()` answers that
 * invite afresh at each call, so a test can alter one request and still compare it with an
 * unaltered one. Many refusal cases change one thing in a valid value, while `ChecksRunInOrder`
 * breaks several at once to show which check speaks first.
 */
#include "protocol/pairing.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "protocol/base64.h"
#include "protocol/pairing_json.h"

namespace norvanta {
namespace {

const Date now = Date::fromMilliseconds(1'765'000'000'123);

struct Pairing : ::testing::Test {
    SoftwareIdentity mac = *SoftwareIdentity::create();
    SoftwareIdentity phone = *SoftwareIdentity::create();
    Uuid macID = randomUuid();
    Uuid phoneID = randomUuid();
    // Made 0.4 ms after `now`, so the expiry falls between two milliseconds until `make` cuts it
    // to exactly `now` plus 120000 ms.
    PairingInvite invite =
        PairingInvite::make(macID, "Studio Mac", mac.publicKeys(), now.addingSeconds(0.0004));

    // HMAC gives the same tag for the same key and input, so two calls in one test return equal
    // requests as long as `invite` isn't replaced.
    PairRequest request() const {
        return PairRequest::make(invite, phoneID, "Anna's iPhone", phone.publicKeys()).value();
    }
    // A URL carrying the given invite JSON text.
    static std::string urlWith(std::string_view json) {
        return "norvanta://pair?d=" + base64urlEncode(asBytes(json));
    }
};

TEST_F(Pairing, InviteIsFreshAndExpiresInTwoMinutesToTheMillisecond) {
    EXPECT_EQ(invite.version, 1);
    EXPECT_EQ(invite.secret.size(), 32u);
    EXPECT_EQ(invite.expiresAt.millisecondsSince1970(), now.millisecondsSince1970() + 120000);
    EXPECT_EQ(invite.expiresAt, invite.expiresAt.cutToMilliseconds());
    EXPECT_NE(PairingInvite::make(macID, "Studio Mac", mac.publicKeys(), now).secret,
              invite.secret);
    EXPECT_FALSE(invite.isExpired(invite.expiresAt));
    EXPECT_TRUE(invite.isExpired(invite.expiresAt.addingSeconds(0.001)));
}

TEST_F(Pairing, UrlIsUrlSafeAndReadsBackEqual) {
    // The secret is random, so a single round could miss an encoding that yields an unsafe
    // character; twenty draws make that less likely.
    for (int i = 0; i < 20; ++i) {
        invite = PairingInvite::make(macID, "Mac/+=?&", mac.publicKeys(), now);
        const SecretString url = invite.url();
        ASSERT_TRUE(url.starts_with("norvanta://pair?d="));
        // The search starts at 18, the length of the prefix, which itself contains `/` and `=`.
        EXPECT_EQ(url.find_first_of("+/=", 18), std::string::npos);
        EXPECT_EQ(PairingInvite::fromURL(url).value(), invite);
    }
}

TEST_F(Pairing, InviteJsonHasSortedKeys) {
    const SecretString json = protocolJsonText(toJson(invite));
    EXPECT_TRUE(json.starts_with(
        "{\"expiresAt\":" + std::to_string(invite.expiresAt.millisecondsSince1970()) +
        ",\"macID\":\"" + macID.text() + "\",\"macKeys\":{\"agreement\":"));
    EXPECT_NE(json.find("\"macName\":\"Studio Mac\",\"secret\":"), std::string::npos);
    EXPECT_TRUE(json.ends_with(",\"version\":1}"));
}

TEST_F(Pairing, UrlReadingRefusesWhatIsNotOurCode) {
    const std::string d(invite.url().substr(18));
    // Many cases spoil the URL around a good payload. The payload cut to a multiple of 4 plus "A"
    // has a length no Base64 text can have, since one last character holds 6 bits and a byte needs
    // 8. The 3000-letter name alone takes 4000 of the 4096 characters allowed. "AAAA" does decode,
    // to three bytes that aren't JSON, so there the error becomes `malformed`.
    struct Case {
        std::string url;
        PairingError error;
    } cases[] = {
        {"norvanta://pair/x?d=" + d, PairingError::invalidURL},
        {"norvanta://pair?d=" + d + "&e=1", PairingError::invalidURL},
        {"norvanta://pair?D=" + d, PairingError::invalidURL},
        {"norvanta://pair?d", PairingError::invalidURL},
        {"norvanta://pair?d=", PairingError::invalidURL},
        {"norvanta://pair", PairingError::invalidURL},
        {"norvanta://pair?d=" + d + "=", PairingError::invalidURL},
        {"norvanta://pair?d=" + d.substr(0, d.size() - d.size() % 4) + "A",
         PairingError::invalidURL},
        {"norvanta://pair?d=" + d + "+", PairingError::invalidURL},
        {"other://pair?d=" + d, PairingError::invalidURL},
        {"norvanta://unpair?d=" + d, PairingError::invalidURL},
        {"norvanta:pair?d=" + d, PairingError::invalidURL},
        {"norvanta://pa ir?d=" + d, PairingError::invalidURL},
        {"", PairingError::invalidURL},
        {std::string(
             PairingInvite::make(macID, std::string(3000, 'M'), mac.publicKeys(), now).url()),
         PairingError::invalidURL},
        {"norvanta://pair?d=AAAA", PairingError::malformed},
        {urlWith("{}"), PairingError::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        auto read = PairingInvite::fromURL(c.url);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST_F(Pairing, UrlReadingAcceptsCapitalsInSchemeAndHostAndAnEmptyPath) {
    const std::string d(invite.url().substr(18));
    // Only scheme and host ignore case; the payload stays as it is, because upper and lower case
    // stand for different Base64 values.
    for (const std::string& url : {"NORVANTA://PAIR?d=" + d, "Norvanta://Pair/?d=" + d}) {
        SCOPED_TRACE(url.substr(0, 30));
        EXPECT_EQ(PairingInvite::fromURL(url).value(), invite);
    }
}

TEST_F(Pairing, InviteContentIsCheckedAfterDecoding) {
    Json json = toJson(invite);
    // Still valid Base64, but of 31 bytes, one short of what `fromURL` demands.
    json["secret"] = base64Encode(Bytes(31, 1));
    EXPECT_EQ(PairingInvite::fromURL(urlWith(protocolJsonText(json))).error(),
              PairingError::malformed);
    json = toJson(invite);
    // The other fields stay readable, which is what lets the reader get as far as the version
    // check.
    json["version"] = 2;
    EXPECT_EQ(PairingInvite::fromURL(urlWith(protocolJsonText(json))).error(),
              PairingError::unsupportedVersion);
    json = toJson(invite);
    // A date is a whole number of milliseconds in this JSON, so a fraction doesn't decode.
    json["expiresAt"] = 1.5;
    EXPECT_EQ(PairingInvite::fromURL(urlWith(protocolJsonText(json))).error(),
              PairingError::malformed);
    // Reading does not judge expiry; the reader asks isExpired itself.
    invite.expiresAt = Date::fromMilliseconds(0);
    EXPECT_TRUE(PairingInvite::fromURL(invite.url()));
}

TEST_F(Pairing, RequestVerifiesUntilTheInviteExpires) {
    const PairRequest r = request();
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.macID, macID);
    EXPECT_EQ(r.mac.size(), 32u);
    EXPECT_TRUE(r.verify(invite, now));
    EXPECT_TRUE(r.verify(invite, invite.expiresAt));
    EXPECT_EQ(r.verify(invite, invite.expiresAt.addingSeconds(0.001)).error(),
              PairingError::expired);
}

TEST_F(Pairing, ChecksRunInOrder) {
    PairRequest r = request();
    r.macID = randomUuid();
    r.mac = Bytes(32, 0);
    EXPECT_EQ(r.verify(invite, now).error(), PairingError::wrongMac);  // before the tag
    // A second past the expiry as well, and still `wrongMac`: the Mac's id is compared before the
    // time.
    EXPECT_EQ(r.verify(invite, invite.expiresAt.addingSeconds(1)).error(), PairingError::wrongMac);

    r = request();
    r.version = 2;
    r.macID = randomUuid();
    EXPECT_EQ(r.verify(invite, now).error(), PairingError::unsupportedVersion);
    PairingInvite oldInvite = invite.copy();
    oldInvite.version = 0;
    EXPECT_EQ(request().verify(oldInvite, now).error(), PairingError::unsupportedVersion);
}

TEST_F(Pairing, AnyChangeAfterTaggingBreaksTheTag) {
    auto other = *SoftwareIdentity::create();
    // Version and Mac id are left out, since `verify` answers those with other errors before it
    // reaches the tag. The name changes once in length and once at equal length, each key is
    // replaced separately, and the tag is altered, shortened and emptied.
    std::vector<std::function<void(PairRequest&)>> changes = {
        [](PairRequest& r) { r.phoneName += "x"; },
        [](PairRequest& r) { r.phoneName = "Anna's iPhonf"; },
        [](PairRequest& r) { r.phoneID.bytes[15] ^= 1; },
        [&](PairRequest& r) {
            r.phoneKeys = PeerKeys(other.publicKeys().signingKey, r.phoneKeys.agreementKey);
        },
        [&](PairRequest& r) {
            r.phoneKeys = PeerKeys(r.phoneKeys.signingKey, other.publicKeys().agreementKey);
        },
        [](PairRequest& r) { r.mac[31] ^= 1; },
        [](PairRequest& r) { r.mac.pop_back(); },
        [](PairRequest& r) { r.mac.clear(); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        PairRequest r = request();
        changes[i](r);
        EXPECT_EQ(r.verify(invite, now).error(), PairingError::invalidMAC);
    }
    // A request made for another code never verifies against this one.
    const PairingInvite second = PairingInvite::make(macID, "Studio Mac", mac.publicKeys(), now);
    // Mac id, name and keys are the same as in the first invite, so it is the new random secret
    // that makes this fail.
    EXPECT_EQ(request().verify(second, now).error(), PairingError::invalidMAC);
}

TEST_F(Pairing, MacInputLayout) {
    PairRequest r = request();
    // An empty name fixes the offsets: name length at 64, signing key length at 68, signing key
    // from 72 to 136, agreement key length at 137, and that key from 141 to the end at 206.
    r.phoneName = "";
    const Bytes input = r.macInput();
    ASSERT_EQ(input.size(), 24u + 8 + 16 + 16 + 4 + 0 + 4 + 65 + 4 + 65);
    EXPECT_EQ(std::string(input.begin(), input.begin() + 24), "Norvanta v1 pair request");
    EXPECT_EQ(Bytes(input.begin() + 24, input.begin() + 32), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(Bytes(input.begin() + 32, input.begin() + 48),
              Bytes(macID.bytes.begin(), macID.bytes.end()));
    EXPECT_EQ(Bytes(input.begin() + 64, input.begin() + 68), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Bytes(input.begin() + 68, input.begin() + 72), (Bytes{0, 0, 0, 65}));
    EXPECT_EQ(Bytes(input.begin() + 72, input.begin() + 137), r.phoneKeys.signingData());
    EXPECT_EQ(Bytes(input.begin() + 141, input.end()), r.phoneKeys.agreementData());
    // Emptying the name didn't recompute `r.mac`, which is still the tag for the full name; the
    // next line tags the shortened input and gets another value.
    EXPECT_EQ(r.mac, request().mac);  // unchanged fields, unchanged tag
    EXPECT_NE(hmacSha256(invite.secret.view(), r.macInput()).value(), request().mac);
}

TEST_F(Pairing, RequestJsonRoundTripsAndAnythingElseIsMalformed) {
    const PairRequest r = request();
    const SecretString json = protocolJsonText(toJson(r));
    EXPECT_TRUE(json.starts_with("{\"mac\":"));
    EXPECT_NE(json.find("\"macID\":\"" + macID.text() + "\",\"phoneID\":"), std::string::npos);
    EXPECT_EQ(PairRequest::fromJSON(asBytes(json)).value(), r);
    for (const char* bad : {"", "{}", "[]", "{\"mac\":1}", "not json"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(PairRequest::fromJSON(asBytes(bad)).error(), PairingError::malformed);
    }
    Json broken = toJson(r);
    // Has the 65 bytes of a real key in valid Base64, so it takes reading them as a public key to
    // refuse it.
    broken["phoneKeys"]["signing"] = base64Encode(Bytes(65, 4));
    EXPECT_EQ(PairRequest::fromJSON(protocolJsonBytes(broken)).error(), PairingError::malformed);
}

}  // namespace
}  // namespace norvanta
