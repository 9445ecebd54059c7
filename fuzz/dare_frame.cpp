#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "OxaBoxDARE/DAREFrame.h"
#include "platform/debug/debug_key.h"

// The byte operations of a DARE frame, driven by the input as a list of operations with their
// offsets and sizes, are checked against a plain model of the data: every read stays within the
// data and refuses what lies beyond, every write lands where the model says, attached memory is
// never written, and a gap is never left with old bytes.
namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool Empty() const { return at >= size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::uint32_t Word16() { return static_cast<std::uint32_t>(Byte()) << 8 | Byte(); }
    std::uint32_t Word32() { return Word16() << 16 | Word16(); }
    // A slice of the input of a length given by the input.
    std::vector<std::uint8_t> Slice() {
        std::size_t n = Word16() % 2048;
        if (n > size - at) n = size - at;
        std::vector<std::uint8_t> out(data + at, data + at + n);
        at += n;
        return out;
    }
};

[[noreturn]] void Fault() { __builtin_trap(); }

void Check(const DAREFrame& frame, const std::vector<std::uint8_t>& model) {
    if (frame.GetDataLen() != model.size()) Fault();
    if (!model.empty() && std::memcmp(frame.GetDataPtr(), model.data(), model.size()) != 0) Fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (pf::SetDebugKeyForTest(0), true);
    (void)quiet;
    Input in{data, size};
    DAREFrame frame;
    std::vector<std::uint8_t> model;
    std::vector<std::uint8_t> attached;  // the caller's memory while the frame refers to it
    std::vector<std::uint8_t> attachedCopy;

    for (int step = 0; step < 64 && !in.Empty(); ++step) {
        switch (in.Byte() % 8) {
            case 0: {  // attach the caller's bytes
                attached = in.Slice();
                attachedCopy = attached;
                frame.AttachData(attached.data(), static_cast<std::uint32_t>(attached.size()));
                model = attached;
                break;
            }
            case 1: {  // copy bytes in
                const std::vector<std::uint8_t> bytes = in.Slice();
                if (!frame.CopyData(bytes.data(), static_cast<std::uint32_t>(bytes.size()))) Fault();
                model = bytes;
                break;
            }
            case 2: {  // read at an offset: any offset and size
                const std::uint32_t offset = in.Word32();
                const std::uint32_t length = in.Word32();
                const bool raw = in.Byte() & 1;
                const bool fits = offset <= model.size() && length <= model.size() - offset;
                // Raw reads get room for what they copy; numbers are at most 4 bytes.
                std::vector<std::uint8_t> out(raw && fits && length <= 4096 ? length : 8, 0xEE);
                void* destination = raw && fits && length > 4096 ? nullptr : out.data();
                if (frame.GetDataAtOffset(offset, length, destination, raw) != fits) Fault();
                if (!fits) {
                    if (frame.GetResult() != OXAResult_DAREDataSizeInvalid) Fault();
                    for (const std::uint8_t b : out)
                        if (b != 0xEE) Fault();  // nothing copied
                } else if (raw && destination && length &&
                           std::memcmp(out.data(), model.data() + offset, length) != 0) {
                    Fault();
                }
                break;
            }
            case 3: {  // write a number
                DAREValueAtOffset value{in.Word16(), in.Byte() % 6u, in.Word32()};
                if (!frame.SetValueAtOffset(value)) Fault();
                if (value.size == 1 || value.size == 2 || value.size == 4) {
                    if (model.size() < value.offset) model.resize(value.offset, 0);
                    if (model.size() < value.offset + value.size) model.resize(value.offset + value.size, 0);
                    for (std::uint32_t i = 0; i < value.size; ++i)
                        model[value.offset + i] = static_cast<std::uint8_t>(value.value >> (8 * (value.size - 1 - i)));
                }
                break;
            }
            case 4: {  // write bytes at an offset
                const std::uint32_t offset = in.Word16();
                const std::vector<std::uint8_t> bytes = in.Slice();
                if (!frame.SetDataAtOffset(offset, bytes.data(), static_cast<std::uint32_t>(bytes.size()))) Fault();
                if (!bytes.empty()) {
                    if (model.size() < offset + bytes.size()) model.resize(offset + bytes.size(), 0);
                    std::memcpy(model.data() + offset, bytes.data(), bytes.size());
                }
                break;
            }
            case 5: {  // discard from the front
                const std::uint32_t n = in.Word16();
                if (!frame.DiscardFront(n)) Fault();
                model.erase(model.begin(), model.begin() + (n < model.size() ? n : model.size()));
                break;
            }
            case 6: {  // room for a header, then the header
                const std::uint32_t n = in.Byte() % 32;
                if (!frame.ShiftDataRight(n)) Fault();
                model.insert(model.begin(), n, 0);
                const std::vector<std::uint8_t> header(n, static_cast<std::uint8_t>(n));
                if (n && !frame.SetDataAtOffset(0, header.data(), n)) Fault();
                if (n) std::memset(model.data(), static_cast<int>(n), n);  // an empty model may have no data at all
                break;
            }
            case 7:
                if (!frame.MakeDataOwned()) Fault();
                break;
        }
        Check(frame, model);
        if (attached != attachedCopy) Fault();  // attached memory is the caller's
    }
    return 0;
}
