/*
 * Checks the command blob kept by a ZURConduitDescriptor and the heap of device records that can
 * carry such blobs. A command is four words (kind, id, value length and one more) followed by its
 * value bytes. The tests build blobs through AddBox and SetProperty, or by hand with Put, then
 * compare the raw words or read them back through BuildCommandList, GetProperty, GetBox and Merge.
 * DeviceHeap lays out whole heaps for ZURDeviceList, which lets a test make stored lengths
 * disagree with the bytes present. The last test feeds damaged bytes to both readers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "conninfo/Zur/Source/Core/zurMemory.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURConduitDescriptor.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDevice.h"
#include "conninfo/Zur/Source/Features/AutoDetection/ZURDeviceList.h"

namespace {

// Copies whole words only, so up to three bytes at the end of a blob whose length is not a
// multiple of 4 would be left out.
std::vector<std::uint32_t> Words(const ZURConduitDescriptor& d) {
    std::vector<std::uint32_t> w(d.GetBlobLength() / 4);
    std::memcpy(w.data(), d.GetBlob(), w.size() * 4);
    return w;
}

// Appends the four bytes in the machine's own byte order, the same order in which Words reads
// them.
void Put(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
}

TEST(ZurDescriptor, BoxesGoAfterTheLastBox) {
    ZURConduitDescriptor d(nullptr, 0);
    ZURConduitCommandList list;
    EXPECT_EQ(d.BuildCommandList(&list), 0u);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(d.AddBox(0x04200000), 0u);
    EXPECT_EQ(Words(d), (std::vector<std::uint32_t>{0, 0x04200000, 0, 0}));
    // Adding a box that is already there succeeds and leaves the blob at its 16 bytes.
    EXPECT_EQ(d.AddBox(0x04200000), 0u);
    EXPECT_EQ(d.GetBlobLength(), 16u);
    EXPECT_EQ(d.SetProperty(0x84200001, 7u), 0u);
    EXPECT_EQ(d.AddBox(0x04200100), 0u);
    // The new box lands at word 4, directly behind the first box, and the property added before it
    // moves from word 4 to word 8.
    EXPECT_EQ(Words(d), (std::vector<std::uint32_t>{0, 0x04200000, 0, 0, 0, 0x04200100, 0, 0, 2, 0x84200001, 4, 0, 7}));
}

TEST(ZurDescriptor, PropertiesOfEachKind) {
    ZURConduitDescriptor d(nullptr, 0);
    EXPECT_EQ(d.SetProperty(0x84200001, 7u), 0u);
    EXPECT_EQ(Words(d), (std::vector<std::uint32_t>{2, 0x84200001, 4, 0, 7}));
    // Setting the same id again replaces the value in place: 7 becomes 9 and the blob stays at
    // five words.
    EXPECT_EQ(d.SetProperty(0x84200001, 9u), 0u);
    EXPECT_EQ(Words(d), (std::vector<std::uint32_t>{2, 0x84200001, 4, 0, 9}));
    // The top digit of an id tells its type here: 0x8 for an integer, 0x2 for a string, 0x4 for
    // bytes, 0x0 for a box. A box id is refused before anything is appended.
    EXPECT_EQ(d.SetProperty(0x04200001, 9u), ZURResult_PropertyTypeMismatch);
    EXPECT_EQ(d.GetBlobLength(), 20u);
    EXPECT_EQ(d.SetProperty(0x24200100, "abc"), 0u);
    const auto w = Words(d);
    // Skips the five words of the integer property. The length of "abc" is 4 because the
    // terminating null is stored too.
    EXPECT_EQ(std::vector<std::uint32_t>(w.begin() + 5, w.begin() + 9), (std::vector<std::uint32_t>{2, 0x24200100, 4, 1}));
    char text[256];
    EXPECT_EQ(d.GetProperty(0x24200100, text), 0u);
    EXPECT_STREQ(text, "abc");
    // A string that does not fit is cut and still terminated, and the call reports success, so a
    // caller cannot tell from the result that text is missing.
    char small[3];
    EXPECT_EQ(d.GetProperty(0x24200100, small, sizeof small), 0u);
    EXPECT_STREQ(small, "ab");
    const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(d.SetProperty(0x44200200, bytes, 5), 0u);
    // Asking with a null buffer fails but delivers the needed size. That 5 is then handed back in
    // length together with a real buffer.
    std::uint8_t* none = nullptr;
    std::uint32_t length = 0;
    EXPECT_EQ(d.GetProperty(0x44200200, none, &length), ZURResult_OutOfMemory);
    EXPECT_EQ(length, 5u);
    std::uint8_t out[5] = {};
    std::uint8_t* buffer = out;
    EXPECT_EQ(d.GetProperty(0x44200200, buffer, &length), 0u);
    EXPECT_EQ(out[4], 5);
    std::uint32_t value = 0;
    EXPECT_EQ(d.GetProperty(0x84200001, &value), 0u);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(d.GetProperty(0x84209999, &value), ZURResult_UnknownProperty);
}

TEST(ZurDescriptor, GetBoxRules) {
    ZURConduitDescriptor d(nullptr, 0);
    d.SetProperty(0x84200001, 1u);
    d.SetProperty(0xA4200118, "030");
    d.AddBox(0x04200100);
    EXPECT_EQ(d.GetBox(0x04200100), 0u);
    EXPECT_EQ(d.GetBox(0x84200001), ZURResult_PropertyTypeMismatch);
    // Not every id that is no box counts as a mismatch: with 0xA on top the answer is an unknown
    // property.
    EXPECT_EQ(d.GetBox(0xA4200118), ZURResult_UnknownProperty);
    EXPECT_EQ(d.GetBox(0x04209999), ZURResult_UnknownProperty);
}

TEST(ZurDescriptor, BadBlobs) {
    std::vector<std::uint8_t> blob;
    Put(blob, 2), Put(blob, 0x84200001), Put(blob, 4), Put(blob, 0), Put(blob, 5);
    Put(blob, 2), Put(blob, 0x24200100), Put(blob, 50), Put(blob, 1);  // declares more than remains
    blob.push_back('x');
    // The second command claims 50 bytes where one follows. Parsing stops there without an error
    // and keeps the one complete command.
    ZURConduitDescriptor truncated(blob.data(), static_cast<std::uint32_t>(blob.size()));
    ZURConduitCommandList list;
    EXPECT_EQ(truncated.BuildCommandList(&list), 0u);
    EXPECT_EQ(list.GetCount(), 1u);
    std::vector<std::uint8_t> bad;
    // Command word 1 is neither a box (0) nor a property (2), and unlike a truncated command it
    // makes the whole parse fail.
    Put(bad, 1), Put(bad, 0x1234), Put(bad, 0), Put(bad, 0);
    ZURConduitDescriptor unknown(bad.data(), 16);
    ZURConduitCommandList list2;
    EXPECT_EQ(unknown.BuildCommandList(&list2), ZURResult_ADCondiutDescBadCommand);
    ZURConduitDescriptor none(nullptr, 0);
    none.DropBlob();
    ZURConduitCommandList list3;
    EXPECT_EQ(none.BuildCommandList(&list3), ZURResult_ADNoConduitDescriptor);
    // These calls fix the order of the checks: a missing blob is reported ahead of a missing list,
    // and a wrong property type ahead of a missing blob.
    EXPECT_EQ(none.BuildCommandList(nullptr), ZURResult_ADNoConduitDescriptor);
    EXPECT_EQ(none.SetProperty(0x84200001, 1u), ZURResult_ADNoConduitDescriptor);
    EXPECT_EQ(none.SetProperty(0x04200001, 1u), ZURResult_PropertyTypeMismatch);
    EXPECT_EQ(truncated.BuildCommandList(nullptr), ZURResult_NoCommandList);
}

TEST(ZurDescriptor, MergeTakesBoxesAndValues) {
    ZURConduitDescriptor onlyBox(nullptr, 0);
    onlyBox.AddBox(0x04200000);
    ZURConduitDescriptor target(nullptr, 0);
    EXPECT_EQ(target.Merge(&onlyBox), 0u);
    EXPECT_EQ(target.GetBlobLength(), 0u);  // a last command without value bytes is not read
    ZURConduitDescriptor source(nullptr, 0);
    // This box is followed by properties, so it is no longer the last command and does come
    // across. The string at the end is read because it has value bytes.
    source.AddBox(0x04200100);
    source.SetProperty(0x84200001, 57600u);
    source.SetProperty(0x24200100, "0190");
    EXPECT_EQ(target.Merge(&source), 0u);
    EXPECT_EQ(target.GetBox(0x04200100), 0u);
    char text[256];
    EXPECT_EQ(target.GetProperty(0x24200100, text), 0u);
    EXPECT_STREQ(text, "0190");
    EXPECT_EQ(target.Merge(nullptr), ZURResult_GeneralError);
}

// Builds an 8-byte heap header, then for each device an 8-byte prefix and a record of 292 +
// blobLength bytes: 16 bytes of words, 266 of name, 2 of padding, the blob length at offset 284,
// the blob and a closing word. The extra bytes follow the last record.
std::vector<std::uint8_t> DeviceHeap(std::uint32_t devices, std::uint32_t blobLength, std::uint32_t extra) {
    std::vector<std::uint8_t> heap;
    Put(heap, 0), Put(heap, 0);
    for (std::uint32_t d = 0; d < devices; ++d) {
        Put(heap, 0), Put(heap, 292 + blobLength);
        Put(heap, 0xA), Put(heap, 0xB), Put(heap, 0x80010000), Put(heap, 1);
        std::string name = "Modem " + std::to_string(d);
        name.resize(266, '\0');
        heap.insert(heap.end(), name.begin(), name.end());
        heap.push_back(0), heap.push_back(0);
        Put(heap, blobLength);
        for (std::uint32_t i = 0; i < blobLength; ++i) heap.push_back(0);
        Put(heap, 0);
    }
    heap.resize(heap.size() + extra);
    const auto total = static_cast<std::uint32_t>(heap.size());
    // The total goes into the second header word only now, when the size including the extra bytes
    // is known.
    std::memcpy(heap.data() + 4, &total, 4);
    return heap;
}

TEST(ZurDevices, HeapBoundaries) {
    struct Case {
        // A record that ends exactly at the end of the heap is not taken; at least one byte has to
        // follow it. One device without extra bytes therefore gives none, and a single extra byte
        // brings it back.
        std::uint32_t devices, blob, extra, expected;
    } cases[] = {{1, 0, 0, 0}, {1, 0, 1, 1}, {2, 0, 1, 2}, {1, 16, 1, 1}};
    for (const auto& c : cases) {
        auto heap = DeviceHeap(c.devices, c.blob, c.extra);
        ZURDeviceList list;
        EXPECT_EQ(list.UnHeapify(heap.data(), static_cast<std::uint32_t>(heap.size())), 0u);
        EXPECT_EQ(list.GetCount(), c.expected) << c.devices << " " << c.blob << " " << c.extra;
    }
    auto heap = DeviceHeap(1, 0, 1);
    // 8 for the heap header, 8 for the prefix, 292 for the record and 1 extra byte.
    EXPECT_EQ(heap.size(), 309u);
    ZURDeviceList list;
    list.UnHeapify(heap.data(), 309);
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_STREQ(list.At(0)->mName, "Modem 0");
    EXPECT_EQ(list.At(0)->mDescriptor, nullptr);
    // A heap length beyond the payload, and a descriptor beyond its record, read nothing wrong.
    auto lying = DeviceHeap(1, 0, 1);
    const std::uint32_t huge = 0x7FFFFFFF;
    std::memcpy(lying.data() + 4, &huge, 4);
    // Past the heap header and the record prefix, 284 is the blob length field. The call still
    // succeeds, but the record is dropped.
    std::memcpy(lying.data() + 8 + 8 + 284, &huge, 4);
    ZURDeviceList list2;
    EXPECT_EQ(list2.UnHeapify(lying.data(), static_cast<std::uint32_t>(lying.size())), 0u);
    EXPECT_EQ(list2.GetCount(), 0u);
}

TEST(ZurDevices, HeapifyAndProperties) {
    ZURDevice device;
    ZURMemoryBlock block(0, 1);
    // A device without a descriptor cannot be written out.
    EXPECT_EQ(device.Heapify(&block), ZURResult_ItemNotFound);
    device.mDescriptor = new ZURConduitDescriptor(nullptr, 0);
    device.mDescriptor->AddBox(0x04200100);
    std::snprintf(device.mName, sizeof device.mName, "%s", "Modem");
    device.mDeviceType = 0x80010000;
    ASSERT_EQ(device.Heapify(&block), 0u);
    // The block holds the bare record, without the 8-byte prefix it has inside a heap; the single
    // box accounts for the 16.
    EXPECT_EQ(block.GetLength(), 292u + 16u);
    std::uint32_t n = 0;
    std::memcpy(&n, block.GetDataPointer() + 284, 4);
    EXPECT_EQ(n, 16u);
    std::uint32_t v = 0;
    EXPECT_EQ(device.GetProperty(ZURDeviceType, &v), 0u);
    EXPECT_EQ(v, 0x80010000u);
    char name[256];
    EXPECT_EQ(device.GetProperty(ZURDeviceName, name), 0u);
    EXPECT_STREQ(name, "Modem");
    EXPECT_EQ(device.GetProperty(ZURObjectType, &v), 0u);
    EXPECT_EQ(v, ZURDeviceObjectType);
    EXPECT_EQ(device.GetProperty(ZURDeviceDescriptor, &v), 0u);
    EXPECT_EQ(v, 1u);
}

TEST(ZurDevices, MutatedHeapsAndBlobsStayInBounds) {
    // The fixed seed makes every run use the same sequence, so a failing round can be repeated.
    // Results are ignored on purpose: only a crash or a sanitizer report fails this test.
    std::mt19937 random(7);
    const auto base = DeviceHeap(3, 20, 5);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> heap(base);
        for (int k = 0; k < 4; ++k) heap[random() % heap.size()] = static_cast<std::uint8_t>(random());
        // Cuts the heap to any length from 0 up to its full size, so that headers, names and blobs
        // all get split somewhere.
        heap.resize(random() % (heap.size() + 1));
        ZURDeviceList list;
        list.UnHeapify(heap.data(), static_cast<std::uint32_t>(heap.size()));
        // The same bytes are read once more as a descriptor blob, which also exercises the command
        // parser and Merge on input that was never a blob.
        ZURConduitDescriptor d(heap.data(), static_cast<std::uint32_t>(heap.size()));
        ZURConduitCommandList commands;
        d.BuildCommandList(&commands);
        ZURConduitDescriptor target(nullptr, 0);
        target.Merge(&d);
    }
}

}  // namespace
