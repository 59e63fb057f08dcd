// A read-protected chip of every series of the chip database (so of every
// family class) against the simulated chip: the connect stops at the
// read-protection step with the message that offers "Remove Protection",
// and the removal leaves the chip unprotected with its flash erased, after
// which the chip connects in full.
#include "FamilyEndToEnd.h"
#include "platform/chipdb/ChipDatabase.h"

#include <map>

using namespace family_e2e;

TEST_F(FamilyEndToEnd, EveryProtectedFamilyReachesRemoveProtection)
{
    std::map<int, chipdb::ChipEntry> parts;  // one part per series
    for (const chipdb::ChipEntry& e : chipdb::entries())
        parts.emplace(e.series, e);
    ASSERT_GE(parts.size(), 30u);

    for (const auto& [series, entry] : parts) {
        SCOPED_TRACE("series " + std::to_string(series) + ", " + entry.partNo);
        if (bl)
            bl->stop();
        ASSERT_NO_FATAL_FAILURE(startChip(entry.partNo.c_str()));
        const uint32_t flash = chip->config().flashBase;
        ASSERT_TRUE(chip->poke(flash, Bytes(4096, 0x5A)));
        ASSERT_TRUE(chip->readoutProtect());
        ASSERT_TRUE(chip->isReadProtected());

        std::vector<Report> r = connect();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().task, Task::Connect);
        EXPECT_EQ(r.back().step, Step::ReadProtected);
        EXPECT_FALSE(r.back().ok);
        EXPECT_EQ(r.back().message.toStdString(), std::string(Msg::ReadProtected));
        std::shared_ptr<VexaMCU> m = g_CurrentMcu.get();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->params.series, series);
        EXPECT_EQ(m->readProtected, 1);

        r = run([](CommunicationService& s) { s.requestRemoveProtection(); });
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.front().task, Task::RemoveProtection);
        EXPECT_EQ(r.front().step, Step::Unprotect);
        EXPECT_TRUE(r.front().ok) << r.front().message.toStdString();
        EXPECT_EQ(r.back().step, Step::Final) << r.back().message.toStdString();
        EXPECT_TRUE(r.back().ok) << r.back().message.toStdString();
        EXPECT_FALSE(chip->isReadProtected());
        EXPECT_TRUE(chip->isErased(flash, 4096)) << "removing read protection mass-erases";
        EXPECT_EQ(g_CurrentMcu.get()->readProtected, 0);
        EXPECT_EQ(g_OperationRunning.load(), 0);

        // And the chip connects in full again.
        run([](CommunicationService& s) { s.requestDisconnect(); });
        r = connect();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().step, Step::Final) << r.back().message.toStdString();
        EXPECT_TRUE(r.back().ok);
        run([](CommunicationService& s) { s.requestDisconnect(); });
    }
}
