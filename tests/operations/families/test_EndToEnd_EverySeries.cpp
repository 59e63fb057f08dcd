// Every series code of the chip database, one part each (one per description
// file where the part number chooses between two), against the
// simulated chip: the connect makes the series' family class, its
// description loads through that family's model and decodes the file's own
// reset values (each register inside its block, each field inside its
// register, each value read back as written), and the page map covers the
// whole flash without a gap.
#include "FamilyEndToEnd.h"
#include "chip/families/VexaMCU_Alvar.h"
#include "chip/families/VexaMCU_Ashlar.h"
#include "chip/families/VexaMCU_Bracken.h"
#include "chip/families/VexaMCU_Brisk.h"
#include "chip/families/VexaMCU_Calder.h"
#include "chip/families/VexaMCU_Corvid.h"
#include "chip/families/VexaMCU_Dunmore.h"
#include "chip/families/VexaMCU_Eskar.h"
#include "chip/families/VexaMCU_Fennel.h"
#include "chip/families/VexaMCU_Garnet.h"
#include "chip/families/VexaMCU_Hollin.h"
#include "chip/families/VexaMCU_Ivrel.h"
#include "chip/families/VexaMCU_Jaspen.h"
#include "chip/families/VexaMCU_Kestin.h"
#include "chip/families/VexaMCU_Lorcan.h"
#include "chip/families/VexaMCU_Mavis.h"
#include "chip/families/VexaMCU_Nolwen.h"
#include "chip/families/VexaMCU_Ochre.h"
#include "chip/families/VexaMCU_Orrin.h"
#include "chip/families/VexaMCU_Pellam.h"
#include "chip/families/VexaMCU_Quarry.h"
#include "chip/families/VexaMCU_Rowan.h"
#include "chip/families/VexaMCU_Sorrel.h"
#include "chip/families/VexaMCU_Tamsin.h"
#include "chip/families/VexaMCU_Varrow.h"
#include "chip/families/VexaMCU_Wendel.h"
#include "chip/families/VexaMCU_Yarrow.h"
#include "chip/families/VexaMCU_Zephyr.h"
#include "platform/chipdb/ChipDatabase.h"
#include "regmodel/BitFields.h"

#include <algorithm>
#include <map>
#include <typeindex>

using namespace family_e2e;

namespace {

// The class each series code must connect as; a series not listed here
// stays a plain chip.
const std::map<int, std::type_index>& familyOfSeries()
{
    static const std::map<int, std::type_index> table = {
        {7, typeid(VexaMCU_Dunmore)},  {12, typeid(VexaMCU_Pellam)}, {13, typeid(VexaMCU_Rowan)},
        {16, typeid(VexaMCU_Sorrel)},  {20, typeid(VexaMCU_Ochre)},  {21, typeid(VexaMCU_Alvar)},
        {22, typeid(VexaMCU_Fennel)},  {23, typeid(VexaMCU_Kestin)}, {24, typeid(VexaMCU_Zephyr)},
        {25, typeid(VexaMCU_Corvid)},  {26, typeid(VexaMCU_Lorcan)}, {27, typeid(VexaMCU_Eskar)},
        {28, typeid(VexaMCU_Calder)},  {29, typeid(VexaMCU_Wendel)}, {30, typeid(VexaMCU_Mavis)},
        {31, typeid(VexaMCU_Pellam)},  {34, typeid(VexaMCU_Hollin)}, {35, typeid(VexaMCU_Ivrel)},
        {36, typeid(VexaMCU_Nolwen)},  {37, typeid(VexaMCU_Tamsin)}, {38, typeid(VexaMCU_Bracken)},
        {39, typeid(VexaMCU_Jaspen)},  {40, typeid(VexaMCU_Brisk)},  {41, typeid(VexaMCU_Garnet)},
        {43, typeid(VexaMCU_Varrow)},  {44, typeid(VexaMCU_Tamsin)}, {45, typeid(VexaMCU_Ashlar)},
        {46, typeid(VexaMCU_Quarry)},  {47, typeid(VexaMCU_Yarrow)}, {49, typeid(VexaMCU_Orrin)},
    };
    return table;
}

quint32 sizeMask(quint32 bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

// Every block erased, then each register of the groups the model shows
// written with its reset value.
OPBMap resetImage(RegisterInfo& model, std::string* faults)
{
    OPBMap image;
    for (const MemoryBlockInfo& b : model.memoryBlocks()) {
        OPBytesRawBlock raw;
        raw.address = b.baseAddress;
        raw.length = b.length;
        std::fill(raw.data, raw.data + kOptionBlockBytes, 0xFF);
        image.insert(b.baseAddress, raw);
    }
    for (const OPBytesInfo& group : model.groups()) {
        auto block = image.find(group.baseAddress);
        if (block == image.end()) {
            *faults += "group 0x" + QString::number(group.baseAddress, 16).toStdString() + " has no block; ";
            continue;
        }
        for (const RegisterItem& r : group.registers) {
            const quint32 offset = RegNumber::hexU32(r.addressOffset);
            const quint32 bits = RegNumber::hexU32(r.size);
            const quint32 bytes = std::min<quint32>(bits / 8, 4);
            if (bits == 0 || bits % 8 != 0 || bits > 32 || offset + bytes > block->length) {
                *faults += r.name.toStdString() + " lies outside its block; ";
                continue;
            }
            for (const BitFieldItem& f : r.fields) {
                const quint32 end = RegNumber::decU32(f.bitOffset) + RegNumber::decU32(f.bitWidth);
                if (RegNumber::decU32(f.bitWidth) == 0 || end > bits)
                    *faults += r.name.toStdString() + "." + f.name.toStdString() + " lies outside its register; ";
            }
            for (quint32 i = 0; i < bytes; ++i)
                block->data[offset + i] = quint8(r.reset >> (8 * i));
        }
    }
    return image;
}

} // namespace

TEST_F(FamilyEndToEnd, EverySeriesConnectsAsItsFamily)
{
    // One part per series, and per description file where a series has two.
    std::map<std::pair<int, QString>, chipdb::ChipEntry> parts;
    for (const chipdb::ChipEntry& e : chipdb::entries())
        parts.emplace(std::make_pair(e.series, RegisterInfo::descriptionFileName(
                                                   e.series, QString::fromStdString(e.partNo))),
                      e);
    ASSERT_GE(parts.size(), 30u);

    for (const auto& [key, entry] : parts) {
        const int series = key.first;
        SCOPED_TRACE("series " + std::to_string(series) + ", " + entry.partNo + ", " + key.second.toStdString());
        if (bl)
            bl->stop();
        ASSERT_NO_FATAL_FAILURE(startChip(entry.partNo.c_str()));
        const std::vector<Report> r = connect();
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r.back().ok) << r.back().message.toStdString();
        ASSERT_EQ(r.back().step, 11);

        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        ASSERT_NE(m, nullptr);
        const auto family = familyOfSeries().find(series);
        const std::type_index expected = family != familyOfSeries().end() ? family->second : typeid(VexaMCU);
        EXPECT_EQ(std::type_index(typeid(*m)), expected) << typeid(*m).name();
        EXPECT_EQ(m->params.series, series);

        // The description through the family's own model.
        RegisterInfo& model = *m->registerInfo;
        ASSERT_EQ(model.loadXml(), 1) << model.lastError().toStdString();
        ASSERT_FALSE(model.memoryBlocks().isEmpty());
        std::string faults;
        OPBMap image = resetImage(model, &faults);
        ASSERT_EQ(model.decodeOptionBytes(image), 1);
        // A layout chosen by the bytes may change once the reset values are in.
        image = resetImage(model, &faults);
        ASSERT_EQ(model.decodeOptionBytes(image), 1);
        EXPECT_EQ(faults, "");
        ASSERT_FALSE(model.groups().isEmpty());
        for (const OPBytesInfo& group : model.groups())
            for (const RegisterItem& reg : group.registers) {
                const quint32 mask = sizeMask(RegNumber::hexU32(reg.size));
                EXPECT_EQ(reg.currentValue & mask, reg.reset & mask) << reg.name.toStdString();
            }

        // The page map: the whole flash, page after page.
        std::vector<FlashPage> flash;
        const quint64 base = m->params.flashBase;
        const quint64 end = base + quint64(m->params.flashSizeKB) * 1024u;
        for (const FlashPage& p : m->pageMap->pages)
            if (p.start >= base && p.start < end)
                flash.push_back(p);
        std::sort(flash.begin(), flash.end(), [](const FlashPage& a, const FlashPage& b) { return a.start < b.start; });
        ASSERT_FALSE(flash.empty());
        quint64 next = base;
        for (const FlashPage& p : flash) {
            EXPECT_EQ(p.start, next) << "a gap or an overlap before 0x" << std::hex << p.start;
            EXPECT_EQ(quint64(p.end) + 1 - p.start, quint64(p.size));
            next = quint64(p.end) + 1;
        }
        EXPECT_EQ(next, end);

        run([](CommunicationService& s) { s.requestDisconnect(); });
    }
}
