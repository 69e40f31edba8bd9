// The state file's JSON: what is written, and what is read back from the current and the
// legacy layout.
#include "state/state_file_format.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "crypto/crypto.h"
#include "protocol/base64.h"
#include "protocol/json_coding.h"
#include "state/testing/sample_state.h"

namespace norvanta {
namespace {

using testing::sampleDevice;
using testing::tombstoneOf;

// The file's objects spelled out by hand, independent of the code under test.
Json peerKeysJson(const PeerKeys& keys) {
    return {{"signing", base64Encode(keys.signingData())},
            {"agreement", base64Encode(keys.agreementData())}};
}
Json deviceJson(const MacState::Device& d) {
    Json json = {{"phoneID", d.phoneID.text()},
                 {"name", d.name},
                 {"signingBlob", base64Encode(d.signingBlob)},
                 {"agreementBlob", base64Encode(d.agreementBlob)},
                 {"phoneKeys", peerKeysJson(d.phoneKeys)}};
    // The optional keys are added only when set, so comparing with this object also shows that the
    // encoder writes no null for them.
    if (d.traits) {
        json["traits"] = {
            {"biometry",
             d.traits->biometry == DeviceTraits::Biometry::touchID ? "touchID" : "faceID"},
            {"kind", d.traits->kind == DeviceTraits::Kind::iPad ? "iPad" : "iPhone"}};
    }
    if (d.sealedPassword) json["sealedPassword"] = base64Encode(*d.sealedPassword);
    return json;
}
Json tombstoneJson(const MacState::Tombstone& t) {
    return {{"signingBlob", base64Encode(t.signingBlob)},
            {"agreementBlob", base64Encode(t.agreementBlob)},
            {"phoneID", t.phoneID.text()},
            {"phoneKeys", peerKeysJson(t.phoneKeys)}};
}

// Sample values that cover both ends: `full` has traits and a sealed password, `bare` has neither,
// and `gone` appears only as a tombstone. The order of declaration matters, since members are
// initialized from top to bottom and `state` is built from the ones above it. Each test gets its
// own fixture object, and with it a new macID.
class StateFileFormat : public ::testing::Test {
protected:
    const DeviceTraits touchPad{DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad};
    // The byte 0xFB is chosen for its Base64 form: three of them give "+/v7", so the file is sure
    // to hold a "/" whose escaping can be checked. The 40 bytes are 13 groups of three and one
    // byte over, so the text also ends in "==" padding. The name has no space, which the check for
    // compact output relies on.
    const MacState::Device full = sampleDevice("Anna's-iPhone", touchPad, Bytes(40, 0xFB));
    const MacState::Device bare = sampleDevice("iPad");
    const MacState::Device gone = sampleDevice("old");
    const MacState state{randomUuid(), {full, bare}, {tombstoneOf(gone)}};

    // The tests below change this object by index: devices[0] is `full`, devices[1] is `bare` and
    // tombstones[0] belongs to `gone`.
    Json currentJson() const {
        return {{"macID", state.macID.text()},
                {"devices", {deviceJson(full), deviceJson(bare)}},
                {"tombstones", {tombstoneJson(tombstoneOf(gone))}}};
    }
};

TEST_F(StateFileFormat, WritesCompactJsonWithEveryListAndOnlyThePresentOptionals) {
    // Two calls supply the pointer and the size. They agree because both encode the same constant
    // state, and both temporaries live until the string has been built.
    std::string text(reinterpret_cast<const char*>(encodeStateFile(state).data()),
                     encodeStateFile(state).size());
    auto parsed = parseJson(asBytes(text));
    ASSERT_TRUE(parsed);
    // This compares parsed values, so neither key order nor escaping plays a part; the text itself
    // is examined separately below.
    EXPECT_EQ(*parsed, currentJson());
    EXPECT_FALSE((*parsed)["devices"][1].contains("traits"));
    EXPECT_FALSE((*parsed)["devices"][1].contains("sealedPassword"));

    // No name or value here holds a space, so any space or line break would be formatting.
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
    EXPECT_NE(text.find("\\/"), std::string::npos) << "the platform coder escapes \"/\"";
    EXPECT_NE(text.find("\"" + state.macID.text() + "\""), std::string::npos);

    // Empty lists have to be written as [] and not left out or written as null, since a file
    // without "devices" would be taken for a legacy one.
    MacState empty{randomUuid(), {}, {}};
    auto emptyJson = parseJson(encodeStateFile(empty));
    ASSERT_TRUE(emptyJson);
    EXPECT_EQ(*emptyJson, (Json{{"macID", empty.macID.text()},
                                {"devices", Json::array()},
                                {"tombstones", Json::array()}}));
}

TEST_F(StateFileFormat, ReadsTheCurrentLayoutLeniently) {
    // `change` edits the JSON and `expect` makes the matching edit to a copy of `state`, so each
    // case spells out only its difference. A case with `nothing` must decode to the unchanged
    // state.
    struct Case {
        const char* label;
        std::function<void(Json&)> change;
        std::function<void(MacState&)> expect;
    };
    const auto nothing = [](MacState&) {};
    const Case cases[] = {
        {"as written", [](Json&) {}, nothing},
        {"tombstones missing", [](Json& j) { j.erase("tombstones"); },
         [](MacState& s) { s.tombstones.clear(); }},
        {"tombstones null", [](Json& j) { j["tombstones"] = nullptr; },
         [](MacState& s) { s.tombstones.clear(); }},
        {"null optionals are absent",
         [](Json& j) {
             // `bare` has neither optional, so turning the absent keys into nulls must leave the
             // result as it was.
             j["devices"][1]["traits"] = nullptr;
             j["devices"][1]["sealedPassword"] = nullptr;
         },
         nothing},
        {"traits read leniently",
         [](Json& j) {
             // The spellings are matched exactly: "TouchID" is not "touchID", and "ipad" is not
             // "iPad". An unknown string gives the fallback, whereas a value of another type, such
             // as a number, fails the file, as the next test shows.
             j["devices"][0]["traits"] = {{"biometry", "TouchID"}, {"kind", "ipad"}};
         },
         [](MacState& s) { s.devices[0].traits = DeviceTraits::fallback; }},
        {"empty traits", [](Json& j) { j["devices"][0]["traits"] = Json::object(); },
         [](MacState& s) { s.devices[0].traits = DeviceTraits::fallback; }},
        {"unknown keys ignored",
         [](Json& j) {
             // Unknown keys are tried at three levels: the file, a device and a tombstone. "name"
             // is known in a device but not in a tombstone, so its number does no harm there.
             j["version"] = 7;
             j["devices"][0]["colour"] = "red";
             j["tombstones"][0]["name"] = 3;
         },
         nothing},
        {"legacy keys ignored beside devices",
         [](Json& j) {
             // All three values are malformed for the legacy layout, so the case would fail if any
             // of them were read while "devices" is present.
             j["pairing"] = 5;
             j["sealedPassword"] = "not Base64";
             j["tombstone"] = Json::array();
         },
         nothing},
        {"lower-case UUIDs",
         [](Json& j) {
             // Identifiers are compared as values, so lower-case text must give the same macID
             // although the encoder writes upper case.
             std::string id = j["macID"];
             for (auto& c : id) c = static_cast<char>(std::tolower(c));
             j["macID"] = id;
         },
         nothing},
        {"device order kept", [](Json& j) { std::swap(j["devices"][0], j["devices"][1]); },
         [](MacState& s) { std::swap(s.devices[0], s.devices[1]); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a new copy, so one change cannot carry over into the next.
        Json json = currentJson();
        c.change(json);
        MacState expected = state;
        c.expect(expected);
        auto decoded = decodeStateFile(protocolJsonBytes(json));
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, (StateFileContents{expected, /*isLegacy=*/false}));
    }
}

// Each table entry spoils one thing in a file that otherwise decodes, so a failure can be put down
// to that change.
TEST_F(StateFileFormat, AnyMissingOrMalformedRequiredKeyMakesTheWholeFileUnreadable) {
    struct Case {
        std::string label;
        std::function<void(Json&)> change;
    };
    // Some values are nearly right: the macID text lacks its last group, and "Zg" is the Base64 of
    // a single byte without its "==". They pin down that reading does not repair such input.
    std::vector<Case> cases = {
        {"top level not an object", [](Json& j) { j = Json::array(); }},
        {"macID missing", [](Json& j) { j.erase("macID"); }},
        {"macID null", [](Json& j) { j["macID"] = nullptr; }},
        {"macID not a UUID", [](Json& j) { j["macID"] = "E621E1F8-C36C-495A-93FC"; }},
        {"devices null", [](Json& j) { j["devices"] = nullptr; }},
        {"devices an object", [](Json& j) { j["devices"] = Json::object(); }},
        {"device not an object", [](Json& j) { j["devices"][1] = "iPad"; }},
        {"blob not Base64", [](Json& j) { j["devices"][1]["signingBlob"] = "no*base64"; }},
        {"blob without padding", [](Json& j) { j["devices"][1]["agreementBlob"] = "Zg"; }},
        {"name a number", [](Json& j) { j["devices"][0]["name"] = 12; }},
        {"phoneKeys without agreement",
         [](Json& j) { j["devices"][0]["phoneKeys"].erase("agreement"); }},
        {"phoneKeys not a point",
         [](Json& j) { j["devices"][0]["phoneKeys"]["signing"] = base64Encode(Bytes(65, 4)); }},
        {"traits a string", [](Json& j) { j["devices"][0]["traits"] = "faceID"; }},
        {"traits biometry a number", [](Json& j) { j["devices"][0]["traits"]["biometry"] = 1; }},
        {"sealedPassword a number", [](Json& j) { j["devices"][0]["sealedPassword"] = 1; }},
        {"sealedPassword not Base64", [](Json& j) { j["devices"][0]["sealedPassword"] = "=="; }},
        {"tombstones an object", [](Json& j) { j["tombstones"] = Json::object(); }},
    };
    // The five keys give ten cases, each key once missing and once null. The second device is the
    // one spoiled, so a good first device must not be enough. `key` is captured by value because
    // the loop variable is gone by the time the case runs.
    for (const char* key : {"phoneID", "name", "signingBlob", "agreementBlob", "phoneKeys"}) {
        cases.push_back(
            {std::string("device without ") + key, [key](Json& j) { j["devices"][1].erase(key); }});
        cases.push_back({std::string("device with null ") + key,
                         [key](Json& j) { j["devices"][1][key] = nullptr; }});
    }
    for (const char* key : {"signingBlob", "agreementBlob", "phoneID", "phoneKeys"}) {
        cases.push_back({std::string("tombstone without ") + key,
                         [key](Json& j) { j["tombstones"][0].erase(key); }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json json = currentJson();
        c.change(json);
        EXPECT_FALSE(decodeStateFile(protocolJsonBytes(json)));
    }
    // Raw texts, since most of them cannot be produced by encoding a JSON value: no text, a
    // cut-off object and trailing data. "null" and "{}" do parse, but the first is not an object
    // and the second has no macID.
    for (const char* text : {"", "{", "{\"macID\":1}x", "null", "{}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeStateFile(asBytes(text)));
    }
}

TEST_F(StateFileFormat, ConvertsTheLegacyLayout) {
    // Differs in length and content from the sealed password in `full`, so the expected state
    // shows that the password came from the top level of the file.
    const Bytes sealed(30, 0x3F);
    // Derives the legacy form from the current one: the name moves to "phoneName" and the sealed
    // password goes, since that layout keeps it beside the pairing.
    auto pairingOf = [](const MacState::Device& d) {
        Json json = deviceJson(d);
        json.erase("name");
        json.erase("sealedPassword");
        json["phoneName"] = d.name;
        return json;
    };
    MacState::Device withSealed = full;
    withSealed.sealedPassword = sealed;
    MacState::Device withoutTraits = bare;

    struct Case {
        const char* label;
        Json json;
        std::optional<MacState> expected;  // nothing: unreadable
    };
    const std::string macID = state.macID.text();
    // Where the sealed password stands without a pairing, its text is malformed on purpose: the
    // case passes only if the value is never decoded. With a pairing beside it, a malformed one
    // must fail the file.
    const Case cases[] = {
        {"pairing, sealed password and tombstone",
         {{"macID", macID},
          {"pairing", pairingOf(full)},
          {"sealedPassword", base64Encode(sealed)},
          {"tombstone", tombstoneJson(tombstoneOf(gone))}},
         MacState{state.macID, {withSealed}, {tombstoneOf(gone)}}},
        {"only macID", {{"macID", macID}}, MacState{state.macID, {}, {}}},
        {"pairing without traits or password",
         {{"macID", macID}, {"pairing", pairingOf(bare)}},
         MacState{state.macID, {withoutTraits}, {}}},
        {"sealed password without pairing is not read",
         {{"macID", macID}, {"sealedPassword", "not Base64"}},
         MacState{state.macID, {}, {}}},
        {"null pairing and tombstone",
         {{"macID", macID}, {"pairing", nullptr}, {"tombstone", nullptr}},
         MacState{state.macID, {}, {}}},
        {"only a tombstone",
         {{"macID", macID}, {"tombstone", tombstoneJson(tombstoneOf(gone))}},
         MacState{state.macID, {}, {tombstoneOf(gone)}}},
        {"pairing with name instead of phoneName",
         {{"macID", macID}, {"pairing", deviceJson(bare)}},
         std::nullopt},
        {"pairing with a bad blob",
         {{"macID", macID},
          {"pairing",
           [&] {
               // The function is called on the spot, which lets a single entry of the table change
               // one key of an otherwise good pairing.
               Json p = pairingOf(bare);
               p["signingBlob"] = "!";
               return p;
           }()}},
         std::nullopt},
        {"malformed sealed password beside a pairing",
         {{"macID", macID}, {"pairing", pairingOf(bare)}, {"sealedPassword", 5}},
         std::nullopt},
        {"malformed tombstone",
         {{"macID", macID}, {"tombstone", {{"phoneID", macID}}}},
         std::nullopt},
        {"no macID", {{"pairing", pairingOf(bare)}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto decoded = decodeStateFile(protocolJsonBytes(c.json));
        // A case without an expected state ends here, as there is no decoded value to compare.
        if (!c.expected) {
            EXPECT_FALSE(decoded);
            continue;
        }
        ASSERT_TRUE(decoded) << decoded.error().message();
        // The flag is compared together with the state: a converted file must also be reported as
        // legacy, so that the caller knows to write it back.
        EXPECT_EQ(*decoded, (StateFileContents{*c.expected, /*isLegacy=*/true}));
    }
}

}  // namespace
}  // namespace norvanta
