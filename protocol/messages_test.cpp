/*
 * Pins down the exact JSON text of the messages and the rules for reading it back. The table from
 * samples() pairs messages with their expected text and drives the tests for writing, reading,
 * equality and damaged fields. Other tests keep their own tables of hand-written JSON, pass them
 * through the decoders and compare either the resulting value or the error kind and coding path.
 * The later tests cover how a PasswordRequest is created, cut to milliseconds and expired, then
 * which role may send a message and how it is named. The tests share constants and no changing
 * state, so they can run in any order.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/messages_json.h"

namespace norvanta {

// Failures show the log name only, never a key or nonce.
static void PrintTo(const Message& message, std::ostream* out) {
    *out << message.logName();
}

namespace {

// Must stay the same identifiers as the two texts below: messages are built from these values
// while the expected JSON is built from the texts. The parse results are dereferenced during
// static initialization, before a test runs, so the literals have to be valid UUIDs.
const Uuid deviceID = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid requestID = *Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const char* const deviceText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const char* const requestText = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Writes the fixed identifiers as D and R so the expected texts stay readable.
std::string expand(const std::string& shape) {
    // The quotes belong to the search text, so just a whole string value "D" or "R" is replaced.
    // The capital D inside a key such as "deviceID" stays as it is.
    return replaceAll(replaceAll(shape, "\"D\"", std::string("\"") + deviceText + "\""), "\"R\"",
                      std::string("\"") + requestText + "\"");
}

// sequence(32) gives the bytes 0 to 31, whose base64 form is the nonce text in the request sample.
// From n = 257 on the cast would wrap the values back to 0.
Bytes sequence(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

// Other tests edit the JSON of this request by searching for its literal values, so a change here
// must be carried over to their search texts and to the expected text in samples(). The slash in
// the summary is there to exercise escaping, and the two dates lie 30,000 ms apart.
PasswordRequest sampleRequest() {
    return PasswordRequest(
        requestID, sequence(32), PromptKind::keychain, "Installer wants to change /Library",
        "Studio", Date::fromMilliseconds(1700000000123), Date::fromMilliseconds(1700000030123));
}

// `json` serves in both directions: it is the text the writer must produce for `message` and the
// input that must read back as an equal message. `name` labels failures.
struct Sample {
    const char* name;
    Message message;
    std::string json;
};

// One message of every case (two shapes for hello and revoke) with its exact written text.
SecretBytes secret(Bytes bytes) {
    return SecretBytes(std::move(bytes));
}

// Builds a new table on each call. The expected texts have sorted keys, no white space and slashes
// written as \/. For example the key bytes FB FF split into the six-bit values 62, 63 and 60,
// which base64 writes as "+/8" plus one "=" of padding, so the JSON holds "+\/8=".
std::vector<Sample> samples() {
    // The curly apostrophe is outside ASCII; the expected text holds it unescaped, so the writer
    // has to emit it as plain UTF-8.
    const AnsweredElsewhere byIPad{"Anna’s iPad", AnsweredElsewhere::Outcome::approved};
    const DeviceTraits touchIPad{DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad};
    // An array first: messages move, and a braced list can only be copied from.
    Sample all[] = {
        {"hello without traits", Message::Hello{deviceID, std::nullopt},
         expand(R"({"hello":{"deviceID":"D"}})")},
        {"hello with traits", Message::Hello{deviceID, touchIPad},
         expand(R"({"hello":{"deviceID":"D","traits":{"biometry":"touchID","kind":"iPad"}}})")},
        {"request", Message::Request{sampleRequest()},
         expand(R"({"request":{"_0":{"createdAt":1700000000123,"expiresAt":1700000030123,)"
                R"("id":"R","kind":"keychain","macName":"Studio",)"
                R"("nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
                R"("summary":"Installer wants to change \/Library"}}})")},
        {"approval", Message::Approval{requestID, Bytes{1, 2, 3}, secret(Bytes{0xFB, 0xFF})},
         expand(R"({"approval":{"key":"+\/8=","requestID":"R","requestNonce":"AQID"}})")},
        {"decline", Message::Decline{requestID}, expand(R"({"decline":{"requestID":"R"}})")},
        {"revoke without answered",
         Message::Revoke{requestID, RevokeReason::closedOnMac, std::nullopt},
         expand(R"({"revoke":{"reason":"closedOnMac","requestID":"R"}})")},
        {"revoke with answered", Message::Revoke{requestID, RevokeReason::expired, byIPad},
         expand(R"({"revoke":{"answered":{"deviceName":"Anna’s iPad","outcome":"approved"},)"
                R"("reason":"expired","requestID":"R"}})")},
        {"result", Message::FillResult{requestID, FillOutcome::rejected},
         expand(R"({"result":{"outcome":"rejected","requestID":"R"}})")},
        {"keyProvision", Message::KeyProvision{secret(Bytes{1, 2, 3})},
         R"({"keyProvision":{"key":"AQID"}})"},
        {"keyConfirmed", Message::KeyConfirmed{Bytes{1, 2, 3}},
         R"({"keyConfirmed":{"keyHash":"AQID"}})"},
        {"keyInvalidated", Message::KeyInvalidated{}, R"({"keyInvalidated":{}})"},
        {"unpair", Message::Unpair{}, R"({"unpair":{}})"},
    };
    // The braces hold two iterators, which selects the vector's range constructor; the move
    // iterators make it move each sample out of the local array instead of copying it.
    return {std::make_move_iterator(std::begin(all)), std::make_move_iterator(std::end(all))};
}

// Built from a pointer range, so the length comes from size() and a zero byte would not cut the
// text short.
std::string text(const SecretBytes& bytes) {
    return {bytes.data(), bytes.data() + bytes.size()};
}
// Copying by iterators gives a std::string even if the JSON library is set up with a string type
// of its own.
std::string text(const Json::string_t& json) {
    return {json.begin(), json.end()};
}

// Starts from raw bytes, so parsing is part of what is tested and a syntax error comes back as a
// DecodingError like any other failure.
Decoded<Message> decodeText(const std::string& json) {
    return decodeMessage(asBytes(json));
}

// Used on the right of << after an assertion, which GoogleTest evaluates on failure alone. That is
// why callers may write decoded.error() there although a successful result holds no error.
std::string describe(const DecodingError& e) {
    return errorDescription(e.code()) + " at \"" + e.codingPath + "\": " + e.description;
}

// --- Written shapes and round trips --------------------------------------------------------

TEST(MessageJson, WritesTheExactShapeOfEveryCase) {
    // The comparison is between texts, not parsed JSON, so a change in key order, spacing or
    // escaping fails here even if the reader would still accept it.
    for (const auto& sample : samples()) {
        SCOPED_TRACE(sample.name);
        EXPECT_EQ(text(encodeMessage(sample.message)), sample.json);
    }
}

// The fixed text is read first, then the message is written and read once more. The first step
// matters because a writer and reader that had drifted together would still pass a plain round
// trip.
TEST(MessageJson, EveryCaseReadsBackFromItsTextAndRoundTrips) {
    for (const auto& sample : samples()) {
        SCOPED_TRACE(sample.name);
        auto decoded = decodeText(sample.json);
        // ASSERT leaves the whole test at the first sample that fails to decode, since the next
        // line dereferences the result.
        ASSERT_TRUE(decoded) << describe(decoded.error());
        EXPECT_EQ(*decoded, sample.message);
        auto again = decodeMessage(encodeMessage(*decoded));
        ASSERT_TRUE(again) << describe(again.error());
        EXPECT_EQ(*again, sample.message);
    }
}

// Compares each sample with each one in both orders: with 12 samples that makes 144 comparisons,
// of which the 12 on the diagonal must be equal. The paired hello and revoke samples show that an
// absent optional differs from a present one.
TEST(MessageJson, DifferentCasesAndPayloadsAreNotEqual) {
    const auto all = samples();
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = 0; j < all.size(); ++j) {
            SCOPED_TRACE(std::string(all[i].name) + " vs " + all[j].name);
            EXPECT_EQ(all[i].message == all[j].message, i == j);
        }
    }
    // The table has a single approval, so it can't show that the key counts in equality. These two
    // differ in nothing else.
    EXPECT_NE(Message(Message::Approval{requestID, Bytes{1}, secret(Bytes{2})}),
              Message(Message::Approval{requestID, Bytes{1}, secret(Bytes{3})}));
}

// --- Reading rules -------------------------------------------------------------------------

TEST(MessageJson, TopLevelMustNameExactlyOneCase) {
    // The inputs cover no key at all, an unknown key alone, two case names, and two case names
    // plus an unknown key. An unknown key alone counts as zero names and gives the same error as
    // an empty object.
    for (const char* json : {R"({})", R"({"unknown":{}})", R"({"unpair":{},"hello":{}})",
                             R"({"keyInvalidated":{},"unpair":{},"extra":1})"}) {
        SCOPED_TRACE(json);
        auto decoded = decodeText(json);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, DecodingErrorKind::typeMismatch);
        EXPECT_EQ(decoded.error().description, "Invalid number of keys found, expected one.");
    }
    // Keys that are not case names are not counted.
    auto decoded = decodeText(R"({"unpair":{},"unknown":{"hello":{}}})");
    // The "hello" nested inside "unknown" isn't counted either; names are looked for at the top
    // level alone.
    ASSERT_TRUE(decoded) << describe(decoded.error());
    EXPECT_EQ(*decoded, Message(Message::Unpair{}));
}

// Errors found before a case is chosen carry an empty path; once the case key is known, the path
// names it. Cut-off text is dataCorrupted, a value of the wrong type is typeMismatch and a null
// payload is valueNotFound, even for keyInvalidated, which has no fields to read.
TEST(MessageJson, MalformedTopLevelsFailWithTheCodersKinds) {
    struct Case {
        const char* json;
        DecodingErrorKind kind;
        const char* path;
    } cases[] = {
        {R"([])", DecodingErrorKind::typeMismatch, ""},
        {R"("unpair")", DecodingErrorKind::typeMismatch, ""},
        {R"({"unpair":)", DecodingErrorKind::dataCorrupted, ""},
        {R"({"unpair":[]})", DecodingErrorKind::typeMismatch, "unpair"},
        {R"({"keyInvalidated":null})", DecodingErrorKind::valueNotFound, "keyInvalidated"},
        {R"({"hello":"x"})", DecodingErrorKind::typeMismatch, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto decoded = decodeText(c.json);
        // Has to come before error() is read, because a successful result holds none.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, c.kind) << describe(decoded.error());
        EXPECT_EQ(decoded.error().codingPath, c.path);
    }
}

// Unknown keys are skipped at the payload level too, whatever their value. A case without fields
// doesn't look into its payload, but the payload must still be an object: the test above has []
// and null rejected.
TEST(MessageJson, IgnoresUnknownKeysAndTheContentOfEmptyCases) {
    struct Case {
        std::string json;
        Message expected;
    } cases[] = {
        {R"({"unpair":{"reason":"x","n":[1,2]}})", Message::Unpair{}},
        {R"({"keyInvalidated":{"key":"not base64"}})", Message::KeyInvalidated{}},
        {expand(R"({"decline":{"requestID":"R","extra":null,"more":{}}})"),
         Message::Decline{requestID}},
        // Either letter case is a UUID; the written form is upper case.
        {R"({"decline":{"requestID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}})",
         Message::Decline{requestID}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto decoded = decodeText(c.json);
        ASSERT_TRUE(decoded) << describe(decoded.error());
        EXPECT_EQ(*decoded, c.expected);
    }
}

// Null and missing both give nullopt, while an empty object gives a present value filled with
// defaults: faceID and iPhone for traits, an empty name and the outcome "answered" for answered.
// Message equality tells the two results apart.
TEST(MessageJson, NullOrMissingOptionalsAreAbsent) {
    struct Case {
        std::string json;
        Message expected;
    } cases[] = {
        {expand(R"({"hello":{"deviceID":"D","traits":null}})"),
         Message::Hello{deviceID, std::nullopt}},
        {expand(R"({"revoke":{"reason":"paused","requestID":"R","answered":null}})"),
         Message::Revoke{requestID, RevokeReason::paused, std::nullopt}},
        {expand(R"({"revoke":{"reason":"paused","requestID":"R"}})"),
         Message::Revoke{requestID, RevokeReason::paused, std::nullopt}},
        // Present but empty optionals are read leniently, not dropped.
        {expand(R"({"hello":{"deviceID":"D","traits":{}}})"),
         Message::Hello{deviceID, DeviceTraits::fallback}},
        {expand(R"({"revoke":{"reason":"paused","requestID":"R","answered":{}}})"),
         Message::Revoke{requestID, RevokeReason::paused, AnsweredElsewhere{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto decoded = decodeText(c.json);
        ASSERT_TRUE(decoded) << describe(decoded.error());
        EXPECT_EQ(*decoded, c.expected);
    }
}

// These enumerations have no fallback, unlike those in DeviceTraits and AnsweredElsewhere. A
// string that isn't an exact match is dataCorrupted rather than typeMismatch, because the JSON
// type is right and the content is not. Letter case counts, a trailing space is not trimmed, and
// "approved" is refused as a fill outcome although AnsweredElsewhere has it.
TEST(MessageJson, EnumerationsAcceptOnlyTheirExactTexts) {
    // The broken inputs are cut from a valid request. If a search text no longer matched, the JSON
    // would stay valid and the row would fail at ASSERT_FALSE instead of passing unnoticed.
    const std::string requestJson = text(encodeMessage(Message::Request{sampleRequest()}));
    struct Case {
        std::string json;
        const char* path;
    } cases[] = {
        {replaceAll(requestJson, R"("keychain")", R"("Keychain")"), "request._0.kind"},
        {replaceAll(requestJson, R"("keychain")", R"("")"), "request._0.kind"},
        {expand(R"({"revoke":{"reason":"closed","requestID":"R"}})"), "revoke.reason"},
        {expand(R"({"revoke":{"reason":"Expired","requestID":"R"}})"), "revoke.reason"},
        {expand(R"({"result":{"outcome":"approved","requestID":"R"}})"), "result.outcome"},
        {expand(R"({"result":{"outcome":"accepted ","requestID":"R"}})"), "result.outcome"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto decoded = decodeText(c.json);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, DecodingErrorKind::dataCorrupted);
        EXPECT_EQ(decoded.error().codingPath, c.path);
    }
    // samples() contains a request of kind keychain alone, so the written and read texts of the
    // other two kinds are checked here.
    for (auto kind : {PromptKind::admin, PromptKind::keychain, PromptKind::settings}) {
        auto request = sampleRequest();
        request.kind = kind;
        auto decoded = decodeMessage(encodeMessage(Message::Request{request}));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->as<Message::Request>()->request.kind, kind);
    }
}

// Each value has the right general JSON type but a form the coder refuses. The second date equals
// the whole number 1700000030123, yet its exponent form is rejected. "AQI" would be the bytes 1
// and 2 if its "=" padding were present, and a UUID needs its hyphens.
TEST(MessageJson, ValuesMustFollowTheCoder) {
    const std::string requestJson = text(encodeMessage(Message::Request{sampleRequest()}));
    struct Case {
        std::string json;
        const char* path;
    } cases[] = {
        {replaceAll(requestJson, "1700000000123", "1700000000123.5"), "request._0.createdAt"},
        {replaceAll(requestJson, "1700000030123", "1.700000030123e12"), "request._0.expiresAt"},
        {replaceAll(requestJson, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "AAEC*"),
         "request._0.nonce"},
        {replaceAll(requestJson, requestText, "6BA7B810-9DAD-11D1-80B4"), "request._0.id"},
        {expand(R"({"approval":{"key":"AQI","requestID":"R","requestNonce":"AQID"}})"),
         "approval.key"},
        {R"({"decline":{"requestID":"6BA7B8109DAD11D180B400C04FD430C8"}})", "decline.requestID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto decoded = decodeText(c.json);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, DecodingErrorKind::dataCorrupted);
        EXPECT_EQ(decoded.error().codingPath, c.path);
    }
}

// Lengths 0, 1 short of nothing usual such as 3, and 33 all read back unchanged. A successful
// decode therefore says nothing about the length of a key, nonce or hash.
TEST(MessageJson, ByteStringsHaveNoLengthRuleWhenRead) {
    auto request = sampleRequest();
    request.nonce = Bytes{7, 7, 7};
    const Message messages[] = {
        Message::Approval{requestID, Bytes{}, secret(Bytes{})},
        Message::KeyProvision{secret(sequence(33))},
        Message::KeyConfirmed{Bytes{}},
        Message::Request{request},
    };
    for (const auto& message : messages) {
        SCOPED_TRACE(message.logName());
        auto decoded = decodeMessage(encodeMessage(message));
        ASSERT_TRUE(decoded) << describe(decoded.error());
        EXPECT_EQ(*decoded, message);
    }
}

// Visits every payload field below the case key of a message's JSON; `path` is the coding path.
void forEachField(const Json& object, const std::string& path,
                  const std::function<void(const std::string& path)>& visit) {
    // A parent is visited before its children, so "revoke.answered" comes before
    // "revoke.answered.deviceName". Arrays are visited as one field and not entered, and an empty
    // payload leads to no visit at all.
    for (const auto& [key, value] : object.items()) {
        const std::string fieldPath = path + "." + text(key);
        visit(fieldPath);
        if (value.is_object()) forEachField(value, fieldPath, visit);
    }
}

// Turns a coding path into a JSON pointer: "request._0.id" becomes "/request/_0/id". This holds as
// long as no key contains a dot, a slash or a tilde, since those would need escaping or would
// split the name.
Json::json_pointer pointerOf(const std::string& path) {
    return Json::json_pointer(Json::string_t("/" + replaceAll(path, ".", "/")));
}

// Matches the optional object itself and the fields below it, for example both "hello.traits" and
// "hello.traits.kind".
bool isLenient(const std::string& path) {
    return path.find(".traits") != std::string::npos || path.find(".answered") != std::string::npos;
}

// Every field of every case: a value of the wrong JSON type fails where it stands; a missing or
// null field fails unless it is optional or read leniently.
TEST(MessageJson, EveryFieldIsCheckedForPresenceAndType) {
    // The fields are taken from the written JSON rather than from a list, so a new field is
    // covered once a sample writes it. An optional left out of a sample isn't visited, which is
    // why hello and revoke need their fuller samples too.
    for (const auto& sample : samples()) {
        const Json json = toJson(sample.message);
        const std::string caseKey = text(json.begin().key());
        // A message has one top-level key, so begin() is the case. The checks run inside a lambda,
        // where a failed ASSERT returns from that one visit and the remaining fields are still
        // tested.
        forEachField(json.begin().value(), caseKey, [&](const std::string& path) {
            SCOPED_TRACE(sample.json + " at " + path);

            // Each change is made on a copy, because forEachField is still iterating over `json`.
            // The value true is wrong for each field because none of them is a boolean; a boolean
            // field would need a different wrong value.
            Json wrongType = json;
            wrongType[pointerOf(path)] = true;
            auto decoded = decodeMessage(wrongType);
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().kind, DecodingErrorKind::typeMismatch);
            EXPECT_EQ(decoded.error().codingPath, path);

            Json nulled = json;
            nulled[pointerOf(path)] = nullptr;
            Json missing = json;
            // Erasing works on the enclosing object: for "request._0.id" the parent pointer is
            // "/request/_0" and back() is "id".
            missing[pointerOf(path).parent_pointer()].erase(pointerOf(path).back());
            // Just success is checked here; which defaults come out is covered by the tests of
            // optionals, traits and answered.
            if (isLenient(path)) {
                EXPECT_TRUE(decodeMessage(nulled));
                EXPECT_TRUE(decodeMessage(missing));
                return;
            }
            // Null and missing must remain distinguishable, as valueNotFound and keyNotFound. The
            // path of a missing field still ends in the absent key, so the report names what was
            // expected.
            auto nullDecoded = decodeMessage(nulled);
            ASSERT_FALSE(nullDecoded);
            EXPECT_EQ(nullDecoded.error().kind, DecodingErrorKind::valueNotFound);
            EXPECT_EQ(nullDecoded.error().codingPath, path);
            auto missingDecoded = decodeMessage(missing);
            ASSERT_FALSE(missingDecoded);
            EXPECT_EQ(missingDecoded.error().kind, DecodingErrorKind::keyNotFound);
            EXPECT_EQ(missingDecoded.error().codingPath, path);
        });
    }
}

// An absent, null or unrecognised text becomes the default, so "opticID" reads as faceID and
// "ipad" in lower case as iPhone. A number, an array or a value that isn't an object is an error
// instead of a default.
TEST(DeviceTraitsJson, ReadsLenientlyAndFailsOnlyOnWrongTypes) {
    using B = DeviceTraits::Biometry;
    using K = DeviceTraits::Kind;
    // In rows with `ok` false the last two values are fillers and are not compared.
    struct Case {
        const char* json;
        bool ok;
        B biometry;
        K kind;
    } cases[] = {
        {R"({})", true, B::faceID, K::iPhone},
        {R"({"biometry":"touchID","kind":"iPad"})", true, B::touchID, K::iPad},
        {R"({"biometry":"faceID","kind":"iPhone"})", true, B::faceID, K::iPhone},
        {R"({"biometry":"TouchID","kind":"ipad"})", true, B::faceID, K::iPhone},
        {R"({"biometry":"opticID","kind":"iPod"})", true, B::faceID, K::iPhone},
        {R"({"biometry":null,"kind":null,"extra":3})", true, B::faceID, K::iPhone},
        {R"({"biometry":1})", false, B::faceID, K::iPhone},
        {R"({"kind":["iPad"]})", false, B::faceID, K::iPhone},
        {R"("touchID")", false, B::faceID, K::iPhone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The parse result is dereferenced unchecked, so each row must be well-formed JSON; it is
        // the shape that is under test, not the syntax.
        auto decoded = decodeDeviceTraits(*parseJson(asBytes(c.json)), "traits");
        ASSERT_EQ(decoded.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*decoded, (DeviceTraits{c.biometry, c.kind}));
        } else {
            EXPECT_EQ(decoded.error().kind, DecodingErrorKind::typeMismatch);
        }
    }
    EXPECT_EQ(protocolJsonText(toJson(DeviceTraits::fallback)),
              R"({"biometry":"faceID","kind":"iPhone"})");
}

// An outcome that isn't recognised reads as the neutral "answered", so "Approved" with a capital
// letter does not count as an approval. Wrong types still fail.
TEST(AnsweredElsewhereJson, ReadsLenientlyAndFailsOnlyOnWrongTypes) {
    using O = AnsweredElsewhere::Outcome;
    struct Case {
        const char* json;
        bool ok;
        const char* name;
        O outcome;
    } cases[] = {
        {R"({})", true, "", O::answered},
        {R"({"deviceName":"Pad","outcome":"declined"})", true, "Pad", O::declined},
        {R"({"deviceName":"Pad","outcome":"approved"})", true, "Pad", O::approved},
        {R"({"deviceName":null,"outcome":"maybe"})", true, "", O::answered},
        {R"({"outcome":"Approved"})", true, "", O::answered},
        {R"({"deviceName":7})", false, "", O::answered},
        {R"({"outcome":false})", false, "", O::answered},
        {R"([])", false, "", O::answered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto decoded = decodeAnsweredElsewhere(*parseJson(asBytes(c.json)));
        ASSERT_EQ(decoded.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*decoded, (AnsweredElsewhere{c.name, c.outcome}));
        } else {
            EXPECT_EQ(decoded.error().kind, DecodingErrorKind::typeMismatch);
        }
    }
    // The neutral outcome is written like the others, and both keys always.
    EXPECT_EQ(protocolJsonText(toJson(AnsweredElsewhere{})),
              R"({"deviceName":"","outcome":"answered"})");
}

// --- PasswordRequest -----------------------------------------------------------------------

TEST(PasswordRequest, FreshRequestCutsNowToMillisecondsAndLivesThirtySeconds) {
    // The digits beyond the third decimal are dropped: 1700000000.1234567 s becomes 1700000000123
    // ms. The expiry is 30,000 ms after that cut value.
    const Date now{1700000000.1234567};
    const auto request =
        PasswordRequest::make(PromptKind::admin, "Password required", "Studio", now);
    EXPECT_EQ(request.createdAt.millisecondsSince1970(), 1700000000123);
    EXPECT_EQ(request.createdAt, Date::fromMilliseconds(1700000000123));
    EXPECT_EQ(request.expiresAt, Date::fromMilliseconds(1700000030123));
    EXPECT_EQ(request.nonce.size(), 32u);
    // The upper four bits of byte 6 hold the UUID version; 4 marks a random one.
    EXPECT_EQ(request.id.bytes[6] >> 4, 4);
    EXPECT_EQ(request.kind, PromptKind::admin);
    EXPECT_EQ(request.summary, "Password required");
    EXPECT_EQ(request.macName, "Studio");

    // All arguments are the same, `now` included, so a differing id and nonce must have been
    // generated anew for the call.
    const auto other = PasswordRequest::make(PromptKind::admin, "Password required", "Studio", now);
    EXPECT_NE(other.id, request.id);
    EXPECT_NE(other.nonce, request.nonce);
}

// Uses the real clock, whose fraction of a millisecond varies between runs. The dates must still
// be written as integers, because the reader refuses a fraction.
TEST(PasswordRequest, FreshRequestJsonCarriesIntegerDatesAndDecodesEqual) {
    const auto request =
        PasswordRequest::make(PromptKind::settings, "Unlock", "Studio", Date::now());
    const Json json = toJson(request);
    ASSERT_TRUE(json["createdAt"].is_number_integer());
    ASSERT_TRUE(json["expiresAt"].is_number_integer());
    EXPECT_EQ(json["expiresAt"].get<std::int64_t>() - json["createdAt"].get<std::int64_t>(), 30000);
    // Base64 writes 4 characters for every 3 bytes begun: 32 bytes are 10 full groups and 2 bytes
    // over, so 11 groups or 44 characters, with a single "=" at the end.
    EXPECT_EQ(json["nonce"].get<std::string>().size(), 44u);
    EXPECT_EQ(json["nonce"].get<std::string>().back(), '=');

    // Goes through text instead of handing over the Json object, so number formatting and escaping
    // are part of the round trip.
    auto decoded = decodePasswordRequest(*parseJson(asBytes(protocolJsonText(json))));
    ASSERT_TRUE(decoded) << describe(decoded.error());
    EXPECT_EQ(*decoded, request);
}

// The start 1000.0005 s is cut to 1,000,000 ms, which puts the deadline at 1,030,000 ms. The
// request is still valid at exactly that instant and expired at 1,030,001.
TEST(PasswordRequest, ExpiresOnlyAfterItsDeadline) {
    const auto request = PasswordRequest::make(PromptKind::admin, "s", "m", Date{1000.0005});
    const std::int64_t deadline = request.expiresAt.millisecondsSince1970();
    EXPECT_FALSE(request.isExpired(request.createdAt));
    EXPECT_FALSE(request.isExpired(Date::fromMilliseconds(deadline - 1)));
    EXPECT_FALSE(request.isExpired(request.expiresAt));
    EXPECT_TRUE(request.isExpired(Date::fromMilliseconds(deadline + 1)));
}

// The cut goes down, not towards zero: -0.0005 s is -0.5 ms and becomes -1. The matching expiry of
// 29.9995 s becomes 29,999 ms, so the distance of 30,000 ms is kept.
TEST(PasswordRequest, ConstructorCutsBothDatesToWholeMilliseconds) {
    struct Case {
        double seconds;
        std::int64_t written;
    } cases[] = {{1.5, 1500}, {1.5009, 1500}, {-0.0005, -1}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        PasswordRequest request(requestID, sequence(32), PromptKind::admin, "s", "m",
                                Date{c.seconds}, Date{c.seconds + 30});
        EXPECT_EQ(request.createdAt, Date::fromMilliseconds(c.written));
        EXPECT_EQ(toJson(request)["createdAt"], c.written);
        EXPECT_EQ(toJson(request)["expiresAt"], c.written + 30000);
    }
    // 1.5 has an exact binary form, so the seconds can be compared as doubles without a tolerance.
    auto decoded = decodePasswordRequest(
        toJson(PasswordRequest(requestID, {}, PromptKind::admin, "", "", Date{1.5}, Date{31.5})));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->createdAt.secondsSince1970, 1.5);
}

// A date read from JSON is already whole milliseconds, so it must come back unchanged; values
// whose seconds are not exact in binary (1.001 s) are the ones that could slip by one.
TEST(PasswordRequest, WholeMillisecondDatesSurviveTheJsonRoundTrip) {
    // Since dates are cut downwards, a product such as 1.001 * 1000 landing just below 1001 would
    // turn into 1000. The negative value and the large one check the same step with another sign
    // and coarser double spacing.
    for (std::int64_t ms :
         {std::int64_t{1001}, std::int64_t{-1001}, std::int64_t{1003}, std::int64_t{1700000000001},
          std::int64_t{4102444800007}, std::int64_t{0}}) {
        SCOPED_TRACE(ms);
        Json json = toJson(sampleRequest());
        // Both dates get the same value, and decoding accepts it: the reader does not require the
        // expiry to be later than the creation.
        json["createdAt"] = ms;
        json["expiresAt"] = ms;
        auto decoded = decodePasswordRequest(json);
        ASSERT_TRUE(decoded) << describe(decoded.error());
        EXPECT_EQ(toJson(*decoded)["createdAt"], ms);
        EXPECT_EQ(decoded->expiresAt.millisecondsSince1970(), ms);
    }
}

// --- Sending rules, names ------------------------------------------------------------------

TEST(Message, SendingRulesAndLogNames) {
    // Hello and unpair may come from either side; each other case belongs to one role. The log
    // name adds the reason to a revoke and the outcome to a result, while the case name stays
    // bare, so the two columns differ in those rows.
    struct Case {
        Message message;
        bool mac;
        bool phone;
        const char* logName;
        const char* caseName;
    } cases[] = {
        {Message::Hello{deviceID, DeviceTraits::fallback}, true, true, "hello", "hello"},
        {Message::Request{sampleRequest()}, true, false, "request", "request"},
        {Message::Approval{requestID, Bytes{1}, secret(Bytes{2})}, false, true, "approval",
         "approval"},
        {Message::Decline{requestID}, false, true, "decline", "decline"},
        {Message::Revoke{requestID, RevokeReason::closedOnMac,
                         AnsweredElsewhere{"Pad", AnsweredElsewhere::Outcome::declined}},
         true, false, "revoke(closedOnMac)", "revoke"},
        {Message::Revoke{requestID, RevokeReason::expired, std::nullopt}, true, false,
         "revoke(expired)", "revoke"},
        {Message::Revoke{requestID, RevokeReason::paused, std::nullopt}, true, false,
         "revoke(paused)", "revoke"},
        {Message::FillResult{requestID, FillOutcome::accepted}, true, false, "result(accepted)",
         "result"},
        {Message::FillResult{requestID, FillOutcome::failed}, true, false, "result(failed)",
         "result"},
        {Message::KeyProvision{secret(Bytes{1})}, true, false, "keyProvision", "keyProvision"},
        {Message::KeyConfirmed{Bytes{1}}, false, true, "keyConfirmed", "keyConfirmed"},
        {Message::KeyInvalidated{}, false, true, "keyInvalidated", "keyInvalidated"},
        {Message::Unpair{}, true, true, "unpair", "unpair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logName);
        EXPECT_EQ(c.message.canBeSentBy(DeviceRole::mac), c.mac);
        EXPECT_EQ(c.message.canBeSentBy(DeviceRole::phone), c.phone);
        EXPECT_EQ(c.message.logName(), c.logName);
        EXPECT_EQ(c.message.caseName(), c.caseName);
        // Ties caseName() to the key that is really written. The two can differ from the type
        // name: FillResult is "result" in the JSON.
        EXPECT_EQ(toJson(c.message).begin().key(), c.caseName);
    }
}

TEST(DeviceTraits, WordsForEachBiometryAndKind) {
    const DeviceTraits touchIPad{DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad};
    // The two values differ in both biometry and kind, so each wording function is checked for
    // both of its answers. The settings name is the biometry name followed by " & Passcode".
    EXPECT_EQ(DeviceTraits::fallback.biometryName(), "Face ID");
    EXPECT_EQ(DeviceTraits::fallback.biometrySymbolName(), "faceid");
    EXPECT_EQ(DeviceTraits::fallback.passcodeSettingsName(), "Face ID & Passcode");
    EXPECT_EQ(DeviceTraits::fallback.kindName(), "iPhone");
    EXPECT_EQ(touchIPad.biometryName(), "Touch ID");
    EXPECT_EQ(touchIPad.biometrySymbolName(), "touchid");
    EXPECT_EQ(touchIPad.passcodeSettingsName(), "Touch ID & Passcode");
    EXPECT_EQ(touchIPad.kindName(), "iPad");
    EXPECT_EQ(directionName(Direction::macToPhone), "macToPhone");
    EXPECT_EQ(directionName(Direction::phoneToMac), "phoneToMac");
}

}  // namespace
}  // namespace norvanta
