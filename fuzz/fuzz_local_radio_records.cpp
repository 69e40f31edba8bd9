// Feeds hostile bytes to the local radio's record parser, as a central or the peripheral could
// send them, and checks what comes out.
//
// Input: one byte that caps the records per call (0 means no cap), then the received bytes.
// The records parsed must encode back to exactly the bytes they were parsed from, and parsing
// in slices (as reads split a stream) must give the same records and the same verdict. The
// seeds (fuzz/seeds/fuzz_local_radio_records/) are sessions of each side, written by hand.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "local_radio/local_radio_records.h"

namespace {

using norvanta::Bytes;
using norvanta::ByteView;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cap = data[0] == 0 ? SIZE_MAX : data[0];
    const ByteView input(data + 1, size - 1);

    auto whole = norvanta::parseRecords(input, cap);
    if (whole) {
        check(whole->consumed <= input.size());
        check(whole->records.size() <= cap);
        Bytes again;
        for (const auto& record : whole->records) {
            auto encoded = norvanta::encodeRecord(record);
            check(encoded.has_value());
            again.insert(again.end(), encoded->begin(), encoded->end());
        }
        check(again.size() == whole->consumed);
        check(std::equal(again.begin(), again.end(), input.begin()));
    }

    // The same stream taken in growing slices, the leftover carried over like a socket buffer.
    std::vector<norvanta::LocalRadioRecordValue> records;
    Bytes buffer;
    bool failed = false;
    std::size_t offset = 0;
    std::size_t step = 1;
    while (offset < input.size() && !failed) {
        const std::size_t take = std::min(step, input.size() - offset);
        buffer.insert(buffer.end(), input.begin() + static_cast<std::ptrdiff_t>(offset),
                      input.begin() + static_cast<std::ptrdiff_t>(offset + take));
        offset += take;
        step = step * 3 + 1;
        auto parsed = norvanta::parseRecords(buffer);
        if (!parsed) {
            failed = true;
            break;
        }
        buffer.erase(buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(parsed->consumed));
        for (auto& record : parsed->records) records.push_back(std::move(record));
    }
    auto uncapped = norvanta::parseRecords(input);
    check(failed == !uncapped.has_value());
    if (uncapped) check(records == uncapped->records);
    return 0;
}
