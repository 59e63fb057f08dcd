// The OTP editor without a chip: the tree built from an OTP image, the checks
// of an edited value, the bytes an apply request carries, the download
// request and how the dialog ends.
#include "OtpEditorSupport.h"
#include "TestSupport.h"
#include "operations/CommunicationService.h"
#include "operations/OperationCodes.h"
#include "ui/editors/EditOTPBytesDlg.h"
#include "ui/editors/OtpEditRules.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <deque>
#include <memory>

namespace {

using namespace otptest;
using OtpMap = QMap<unsigned long, QByteArray>;

// Returns n bytes that count up from a start value, so a byte's value tells its position:
// counting(16, 0x40) is 40 41 … 4F. Tests of byte order and of offsets rest on this, which a
// constant fill could not show.
QByteArray counting(int n, int from = 0)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char(from + i));
    return b;
}

// Replaces what surrounds the dialog. The current MCU is global state, so each test puts its own
// in place and hands the old one back. Prompts are answered from queues, and requests to the
// service end up in vectors where a test can read them. A test adds its blocks to the MCU, calls
// open(), acts on the tree or the buttons, then looks at messages, applied and downloads.
class OtpEditorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept so that TearDown can put the global MCU back for the tests that run afterwards.
        previous = currentMcu();
        mcu = std::make_shared<VexaMCU>();
        mcu->registerInfo.reset(new RegisterInfo());
        mcu->registerInfo->setOTPDataValid(1);
        mcu->params.series = 4;
        setCurrentMcu(mcu);
        // Every prompt is recorded, questions included. Only a question takes an entry from the
        // answers queue; with the queue empty it is answered yes, so a test that does not care
        // about confirmation need not script it.
        UiPrompts::setMessageHandler([this](const UiPrompts::Message& m) {
            messages.push_back(m);
            if (m.kind != UiPrompts::MessageKind::Question)
                return true;
            ++questions;
            if (answers.empty())
                return true;
            const bool a = answers.front();
            answers.pop_front();
            return a;
        });
        UiPrompts::setFileHandler([this](const UiPrompts::FileRequest&) {
            // An empty path stands for a cancelled file dialog, which is also what happens once
            // the queued files are used up.
            return files.isEmpty() ? QString() : files.takeFirst();
        });
        service = std::make_unique<CommunicationService>();
        // A direct connection runs the lambda inside the emit, so a test can read the captured
        // request right after click() without running an event loop. The service is also the
        // context object, so the connection ends with it.
        QObject::connect(service.get(), &CommunicationService::startApplyOTP, service.get(),
                         [this](CommunicationParams p) { applied.push_back(p); }, Qt::DirectConnection);
        QObject::connect(service.get(), &CommunicationService::startDownloadOTP, service.get(),
                         [this](CommunicationParams p) { downloads.push_back(p); }, Qt::DirectConnection);
    }
    void TearDown() override
    {
        // The dialog was given a bare pointer to the service, so it goes first. The prompt
        // handlers capture this fixture and must be cleared before it is destroyed.
        dialog.reset();
        service.reset();
        UiPrompts::setMessageHandler({});
        UiPrompts::setFileHandler({});
        setCurrentMcu(previous);
    }

    // Builds a new dialog over the blocks the MCU holds now, so blocks, series and validity are
    // set before the call. A second call replaces the dialog; rows have to be looked up again from
    // the new tree.
    EditOTPBytesDlg& open()
    {
        dialog = std::make_unique<EditOTPBytesDlg>(nullptr, service.get());
        return *dialog;
    }
    QStandardItemModel* model() const { return dialog->treeModel(); }
    QStandardItem* blockRow(const QString& text) const { return childNamed(model(), nullptr, text); }
    // Finds a row directly below a block. In an ECC block those rows are units such as "U_0", so
    // the same lookup serves both. A missing block gives null rather than a crash.
    QStandardItem* fieldRow(const QString& block, const QString& name) const
    {
        QStandardItem* b = blockRow(block);
        return b ? childNamed(model(), b, name) : nullptr;
    }
    // Value cells below a field or unit row.
    static QList<QStandardItem*> values(QStandardItem* row)
    {
        // Column 2 holds the value. A null row gives an empty list, and child rows without a value
        // cell, such as error rows, are skipped, so the size of the list counts real values.
        QList<QStandardItem*> out;
        for (int r = 0; row && r < row->rowCount(); ++r)
            if (QStandardItem* v = row->child(r, 2))
                out << v;
        return out;
    }
    // A user's edit: double-click the cell, then type the text.
    void type(QStandardItem* cell, const QString& text)
    {
        // The double-click has to come before the new text, as it does for a user. setText then
        // raises the model's change signal at once, so any refusal has already happened when this
        // helper returns.
        dialog->OnlineTreeViewDoubleClick(cell->index());
        cell->setText(text);
    }
    QStringList texts() const
    {
        QStringList out;
        for (const auto& m : messages)
            out << m.text;
        return out;
    }
    // Maps a start address to the bytes to write there. A request without the key gives an empty
    // map, so isEmpty() does not tell a missing map from an empty one.
    OtpMap dataOf(const CommunicationParams& p) const
    {
        return p.getValue(QString::fromLatin1(ParamKey::OtpDataMapKey), OtpMap());
    }
    OtpMap locksOf(const CommunicationParams& p) const
    {
        return p.getValue(QString::fromLatin1(ParamKey::OtpLockMapKey), OtpMap());
    }

    std::shared_ptr<VexaMCU> previous;
    std::shared_ptr<VexaMCU> mcu;
    std::unique_ptr<CommunicationService> service;
    std::unique_ptr<EditOTPBytesDlg> dialog;
    // Holds all prompts in order, not only notices; questions are in here too.
    std::vector<UiPrompts::Message> messages;
    // Used from the front, one for each question. A test that checks the queue is empty afterwards
    // also checks that enough questions were asked.
    std::deque<bool> answers;
    int questions = 0;
    QStringList files;
    std::vector<CommunicationParams> applied;
    std::vector<CommunicationParams> downloads;
};

// The ECC text is a slash-separated list of widths in bits. A usable width gives the size of an
// ECC unit and of the writes it is made from. With writes of 8 to 32 bits, "64/128" gives 64-bit
// units of 32-bit writes, while "16" is widened to 32 because 32 is a multiple of 16. With 16 to
// 32 bits, 48 and 32 do not divide each other, but 48 is three writes of 16.
TEST(OtpEditRules, ProgrammingWidthsForATableOfBlocks)
{
    struct Case {
        quint32 minW, maxW;
        const char* ecc;
        int eccWidth, unitWidth;
        bool refused;
    } cases[] = {
        {8, 64, "", 0, 0, false},
        {8, 32, "64/128", 64, 32, false},  // a multiple of the widest write
        {8, 32, "16", 32, 32, false},      // divides the widest write
        {8, 32, "/128/", 128, 32, false},  // empty parts are dropped
        {16, 32, "48", 48, 16, false},     // second pass: a multiple of the narrowest
        {16, 32, "24", 0, 0, false},       // fits neither pass: no ECC units
        {8, 32, "0/64", 0, 0, true},       // 0 would divide by zero
        {8, 32, "0", 0, 0, true},
        {8, 32, "12", 0, 0, true},         // not whole bytes
        {8, 32, "x", 0, 0, true},
        {0, 32, "", 0, 0, true},           // programming widths of 0
        {8, 0, "64", 0, 0, true},
        {8, 36, "", 0, 0, true},
    };
    for (const Case& c : cases) {
        OTPBlockInfo b = block("B", 0x1000, 16, c.minW, c.maxW, c.ecc);
        const OtpEditRules::Programming p = OtpEditRules::programming(b);
        SCOPED_TRACE(std::string(c.ecc) + " min " + std::to_string(c.minW) + " max " + std::to_string(c.maxW));
        // An error text and a refusal go together in both directions. "24" is the case to keep
        // apart: it fits no write width, yet it is no error and leaves both widths at 0, just as
        // an empty list does.
        EXPECT_EQ(!p.error.isEmpty(), c.refused) << p.error.toStdString();
        EXPECT_EQ(p.eccWidth, c.eccWidth);
        EXPECT_EQ(p.unitWidth, c.unitWidth);
    }
}

TEST(OtpEditRules, FieldBytesAreCheckedAgainstTheirBlock)
{
    const OTPBlockInfo b = block("B", 0x1000, 32, 8, 32);
    const QByteArray data = counting(32);
    // Base, end and size are set independently, so a description can contradict itself. dataBytes
    // is how much was read from the chip, which may be less than the 32 bytes of the block at
    // 0x1000 to 0x101F.
    struct Case {
        const char* what;
        quint32 base, end, size;
        int dataBytes;
        bool ok;
    } cases[] = {
        {"inside", 0x1010, 0x101F, 16, 32, true},
        {"the whole block", 0x1000, 0x101F, 32, 32, true},
        {"starts before the block", 0x0FFC, 0x1003, 8, 32, false},
        {"ends after the block", 0x1018, 0x1027, 16, 32, false},
        {"size runs past the block", 0x1010, 0x101F, 64, 32, false},
        {"fewer bytes read than the block holds", 0x1010, 0x101F, 16, 20, false},
        {"end below base", 0x1010, 0x100F, 4, 32, false},
        {"no bytes", 0x1010, 0x101F, 0, 32, false},
    };
    for (const Case& c : cases) {
        // field() is given a size of 1 only as a start; end and size are overwritten so that the
        // two may disagree. For "size runs past the block" the end address is fine, but offset 16
        // plus 64 bytes goes beyond the 32 there are.
        OTPFieldInfo f = field("F", c.base, 1, "B");
        f.endAddress = c.end;
        f.size = c.size;
        QString error;
        // With 20 bytes read, a field at offset 16 with size 16 would need 32 bytes. It is refused
        // as a whole instead of being returned shortened.
        const QByteArray got = OtpEditRules::fieldBytes(b, data.left(c.dataBytes), f, &error);
        // An empty result and an error text must come together, so a caller may test either one.
        EXPECT_EQ(!got.isEmpty(), c.ok) << c.what;
        EXPECT_EQ(error.isEmpty(), c.ok) << c.what;
        if (c.ok) {
            // The field's bytes start at its distance from the block base: 0x1010 gives offset 16,
            // so "inside" returns the values 16 to 31.
            EXPECT_EQ(got, data.mid(int(c.base - 0x1000), int(c.size))) << c.what;
        }
    }
}

TEST_F(OtpEditorTest, BlocksFieldsAndValuesOfAnImage)
{
    // Writes of up to 64 bits give rows of 8 bytes, so the 32-byte field A has four rows.
    OTPBlockInfo wide = block("OTP0", 0x1FFF7100, 32, 32, 64);
    wide.fields << field("A", 0x1FFF7100, 32, "OTP0");
    OTPBlockInfo bytes = block("OTP1", 0x1FFF7000, 64, 8, 64);
    bytes.fields << field("S", 0x1FFF7000, 4, "OTP1") << field("L", 0x1FFF7010, 32, "OTP1");
    // OTP1 lies lower but is listed second: blocks go by name.
    addBlock(*mcu, bytes, QByteArray(64, char(0xFF)));
    addBlock(*mcu, wide, counting(32));
    open();

    ASSERT_EQ(model()->rowCount(), 2);
    EXPECT_EQ(model()->item(0)->text(), QStringLiteral("0x1FFF7100 OTP0"));
    EXPECT_EQ(model()->item(1)->text(), QStringLiteral("0x1FFF7000 OTP1"));
    EXPECT_EQ(model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("BlockArea"));

    QStandardItem* a = fieldRow("0x1FFF7100 OTP0", "A");
    ASSERT_TRUE(a);
    EXPECT_EQ(cellOf(model(), a, 1)->text(), QStringLiteral("0x1FFF7100~0x1FFF711F"));
    const auto rows = values(a);
    ASSERT_EQ(rows.size(), 4);
    // Most significant byte (highest address) first.
    EXPECT_EQ(rows[0]->text(), QStringLiteral("0x0706050403020100"));
    EXPECT_EQ(rows[3]->text(), QStringLiteral("0x1F1E1D1C1B1A1918"));
    // The second row starts 8 bytes into the field, and its address range includes the last byte.
    EXPECT_EQ(cellOf(model(), rows[1], 1)->text(), QStringLiteral("0x1FFF7108~0x1FFF710F"));
    // Programmed once in a block written in whole words: read-only.
    EXPECT_FALSE(rows[0]->isEditable());

    // A short first field narrows the rows of the whole block to single bytes.
    EXPECT_EQ(values(fieldRow("0x1FFF7000 OTP1", "S")).size(), 4);
    // L alone could be shown in 8-byte rows, but S has only 4 bytes and comes first, so L's 32
    // bytes become 32 rows.
    const auto longRows = values(fieldRow("0x1FFF7000 OTP1", "L"));
    ASSERT_EQ(longRows.size(), 32);
    EXPECT_EQ(longRows[0]->text(), QStringLiteral("0xFF"));
    EXPECT_TRUE(longRows[0]->isEditable());
    // isVisibleTo is used because the dialog is never shown here, and isVisible() would be false
    // for every child. The series 39 case below expects the opposite.
    EXPECT_FALSE(dialog->findChild<QCheckBox*>(QStringLiteral("CheckBox_JumpToRun"))->isVisibleTo(dialog.get()));
}

TEST_F(OtpEditorTest, EccBlocksAreCutIntoUnits)
{
    // Both cases cut the same 32 bytes. "64/128" gives 8-byte units, so four units of two 4-byte
    // rows. "16" is widened to the 32-bit write, so eight units of one row each.
    struct Case {
        const char* ecc;
        int units, rowsPerUnit;
    } cases[] = {{"64/128", 4, 2}, {"16", 8, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ecc);
        // A fresh register info drops the block of the previous pass; otherwise item 0 could be
        // the old one.
        mcu->registerInfo.reset(new RegisterInfo());
        mcu->registerInfo->setOTPDataValid(1);
        OTPBlockInfo b = block("E", 0x1FFF7200, 32, 8, 32, c.ecc);
        b.fields << field("F", 0x1FFF7200, 32, "E");
        QByteArray data(32, char(0xFF));
        data[9] = 0x7F;  // inside the second 8-byte unit and the third 4-byte one
        addBlock(*mcu, b, data);
        open();
        QStandardItem* block = model()->item(0);
        ASSERT_EQ(block->rowCount(), c.units);
        for (int u = 0; u < c.units; ++u) {
            QStandardItem* unit = block->child(u, 0);
            EXPECT_EQ(unit->text(), QStringLiteral("F_%1").arg(u));
            const auto rows = values(unit);
            ASSERT_EQ(rows.size(), c.rowsPerUnit);
            // Finds the unit that holds byte 9: 9 / 8 = 1 for four units, 9 / 4 = 2 for eight.
            const bool programmed = (9 / (32 / c.units)) == u;
            for (QStandardItem* r : rows) {
                EXPECT_EQ(r->text().size(), 2 + 8);
                // One cleared bit makes every row of its unit read-only. In the 8-byte case the
                // second row of unit 1, bytes 12 to 15, is still erased and yet takes no edit,
                // because a unit is written as a whole.
                EXPECT_EQ(r->isEditable(), !programmed) << "unit " << u;
            }
        }
        // No lock boxes in ECC blocks.
        EXPECT_FALSE(block->child(0, 2)->isCheckable());
    }
}

TEST_F(OtpEditorTest, WhichRowsCanStillBeWritten)
{
    // Byte-programmed blocks stay writable while any bit is still 1, so 0F000000 qualifies. Blocks
    // whose narrowest write is a word count as used after the first cleared bit, so FEFFFFFF does
    // not. A lock overrides both, and series 46 overrides all of it.
    struct Case {
        const char* what;
        quint32 minW;
        QByteArray data;
        bool lockedField;
        int series;
        bool editable;
    } cases[] = {
        {"bytes: all bits programmed", 8, QByteArray(4, 0), false, 4, false},
        {"bytes: bits left", 8, QByteArray::fromHex("0F000000"), false, 4, true},
        {"words: programmed once", 32, QByteArray::fromHex("FEFFFFFF"), false, 4, false},
        {"words: erased", 32, QByteArray::fromHex("FFFFFFFF"), false, 4, true},
        {"locked field", 8, QByteArray::fromHex("FFFFFFFF"), true, 4, false},
        {"series 46 ignores it all", 32, QByteArray::fromHex("00000000"), true, 46, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mcu->registerInfo.reset(new RegisterInfo());
        mcu->registerInfo->setOTPDataValid(1);
        mcu->params.series = c.series;
        OTPBlockInfo b = block("W", 0x1FFF7300, 4, c.minW, 32, "", 0x1FFF7400);
        OTPFieldInfo f = lockedField("F", 0x1FFF7300, 4, "W", 0, 8, 0x00);
        // Sets the lock state as if it had been read from the chip, so the dialog has to show it
        // when it builds the tree.
        f.locked = c.lockedField ? 1 : 0;
        b.fields << f;
        addBlock(*mcu, b, c.data);
        open();
        QStandardItem* row = fieldRow("0x1FFF7300 W", "F");
        ASSERT_TRUE(row);
        const auto rows = values(row);
        ASSERT_FALSE(rows.isEmpty());
        EXPECT_EQ(rows[0]->isEditable(), c.editable);
        QStandardItem* box = cellOf(model(), row, 2);
        EXPECT_TRUE(box->isCheckable());
        EXPECT_EQ(box->checkState() == Qt::Checked, c.lockedField);
        // A lock cannot be taken back, so a locked field shows a ticked box that no longer reacts.
        // This holds for series 46 as well, where only the values stay editable.
        EXPECT_EQ(box->isEnabled(), !c.lockedField);
    }
}

// The field is erased and unlocked, so its values would be shown but for the lock type. Column 2
// carries the type's name where other lockable fields have a box.
TEST_F(OtpEditorTest, ReadLockFieldsShowNoValues)
{
    OTPBlockInfo b = block("R", 0x1FFF7300, 8, 8, 32, "", 0x1FFF7400);
    OTPFieldInfo f = lockedField("K", 0x1FFF7300, 8, "R", 0, 8, 0x00);
    f.LockType = QStringLiteral("ReadLock");
    b.fields << f;
    addBlock(*mcu, b, QByteArray(8, char(0xFF)));
    mcu->params.series = 39;
    open();
    QStandardItem* row = fieldRow("0x1FFF7300 R", "K");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->rowCount(), 0);
    EXPECT_EQ(cellOf(model(), row, 2)->text(), QStringLiteral("ReadLock"));
    EXPECT_TRUE(dialog->findChild<QCheckBox*>(QStringLiteral("CheckBox_JumpToRun"))->isVisibleTo(dialog.get()));
}

TEST_F(OtpEditorTest, DescriptionFaultsShowAnErrorInsteadOfRows)
{
    // ECC width 0, and fields that lie outside the bytes read from their block.
    OTPBlockInfo zero = block("Z", 0x1FFF7500, 16, 8, 32, "0/64");
    zero.fields << field("F", 0x1FFF7500, 16, "Z");
    OTPBlockInfo shortRead = block("S", 0x1FFF7600, 32, 8, 32);
    shortRead.fields << field("IN", 0x1FFF7600, 8, "S") << field("PAST", 0x1FFF7610, 16, "S");
    OTPFieldInfo oversized = field("BIG", 0x1FFF7608, 4, "S");
    // The size disagrees with the field's own end address, which lies inside the block; the size
    // has to be checked too.
    oversized.size = 4096;
    shortRead.fields << oversized;
    addBlock(*mcu, zero, QByteArray(16, char(0xFF)));
    // With 20 bytes read, IN uses offsets 0 to 7 and fits, PAST would need offsets 16 to 31, and
    // BIG would run from 8 to 4103.
    addBlock(*mcu, shortRead, QByteArray(20, char(0xFF)));  // fewer bytes than the block holds
    open();

    QStandardItem* z = blockRow(QStringLiteral("0x1FFF7500 Z"));
    ASSERT_TRUE(z);
    // A fault in the ECC list concerns the whole block, so one error row takes the place of all
    // its fields. A fault in a single field, below, leaves its neighbours usable.
    ASSERT_EQ(z->rowCount(), 1);
    EXPECT_TRUE(z->child(0, 0)->text().contains(QStringLiteral("ECC width \"0\""))) << z->child(0, 0)->text().toStdString();
    EXPECT_FALSE(z->child(0, 0)->isEditable());

    EXPECT_EQ(values(fieldRow("0x1FFF7600 S", "IN")).size(), 2);
    for (const char* name : {"PAST", "BIG"}) {
        QStandardItem* row = fieldRow("0x1FFF7600 S", QString::fromLatin1(name));
        ASSERT_TRUE(row) << name;
        ASSERT_EQ(row->rowCount(), 1) << name;
        EXPECT_TRUE(row->child(0, 0)->text().contains(QStringLiteral("runs past"))) << name;
        // Without a value cell there is nothing to edit, so a faulty field can never reach an
        // apply request.
        EXPECT_EQ(row->child(0, 2), nullptr) << name;
    }
}

TEST_F(OtpEditorTest, EditedValuesAreCheckedAndRefusalsPutTheOldTextBack)
{
    OTPBlockInfo bytes = block("B", 0x1FFF7000, 1, 8, 8);
    bytes.fields << field("ONE", 0x1FFF7000, 1, "B");
    OTPBlockInfo words = block("W", 0x1FFF7100, 4, 32, 32);
    words.fields << field("WORD", 0x1FFF7100, 4, "W");
    addBlock(*mcu, bytes, QByteArray::fromHex("0F"));
    addBlock(*mcu, words, QByteArray(4, char(0xFF)));
    open();
    QStandardItem* one = values(fieldRow("0x1FFF7000 B", "ONE")).value(0);
    QStandardItem* word = values(fieldRow("0x1FFF7100 W", "WORD")).value(0);
    ASSERT_TRUE(one && word);

    // The cases run in order on the same two cells, so an accepted value stays for the next one.
    // The byte was read as 0x0F: 0x0E and 0x00 only clear bits, while 0x1F needs bit 4 and 0xF0
    // needs bits 4 to 7, all of them already 0.
    struct Case {
        bool byteRow;
        const char* input;
        const char* refusal;  // empty: taken
    } cases[] = {
        {false, "0x1234", "The input value must be equal to 4 byte(s)"},
        {false, "1234ABCD", "Input value must be hexadecimal(0x)"},
        {false, "0x12G4ABCD", "There are illegal characters in the input value"},
        {false, "0X1234ABCD", ""},
        {false, "0x00000000", ""},  // word blocks take any value of an unwritten row
        {true, "0x0E", ""},
        {true, "0x00", ""},
        {true, "0x1F", "Bit value can only be written from 1 to 0"},
        {true, "0xF0", "Bit value can only be written from 1 to 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        QStandardItem* cell = c.byteRow ? one : word;
        const QString before = cell->text();
        messages.clear();
        type(cell, QString::fromLatin1(c.input));
        const QString area = cellOf(model(), cell, 1)->text();
        if (*c.refusal) {
            // Exactly one message: putting the old text back changes the cell again, and that
            // change must not be checked and reported as a second edit.
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].text, QString::fromLatin1(c.refusal));
            EXPECT_EQ(messages[0].title, QStringLiteral("Tips"));
            // The text that returns is the one from just before this edit, not the one read from
            // the chip. 0x1F comes after the accepted 0x00, so 0x00 is what comes back.
            EXPECT_EQ(cell->text(), before);
        } else {
            EXPECT_TRUE(messages.empty());
            EXPECT_EQ(cell->text(), QString::fromLatin1(c.input));
            // Edits are kept under the address range from column 1, with the value as a number.
            // mid(2) takes off the prefix, which may be 0x or 0X.
            EXPECT_EQ(dialog->valueEdits().value(area).values.value(0),
                      QString::fromLatin1(c.input).mid(2).toULongLong(nullptr, 16));
        }
    }
    // A block row has no value: its text comes back without a word.
    QStandardItem* blockCell = blockRow(QStringLiteral("0x1FFF7000 B"));
    messages.clear();
    type(blockCell, QStringLiteral("renamed"));
    EXPECT_EQ(blockCell->text(), QStringLiteral("0x1FFF7000 B"));
    EXPECT_TRUE(messages.empty());
}

TEST_F(OtpEditorTest, EditsBecomeTheBytesOfOneApplyRequest)
{
    // Writes of 32 bits give 4-byte rows, so each 8-byte field has two and B's second row starts
    // at 0x1FFF710C.
    OTPBlockInfo words = block("W", 0x1FFF7100, 16, 32, 32);
    words.fields << field("A", 0x1FFF7100, 8, "W") << field("B", 0x1FFF7108, 8, "W");
    OTPBlockInfo ecc = block("E", 0x1FFF7200, 16, 8, 32, "128");
    ecc.fields << field("U", 0x1FFF7200, 16, "E");
    addBlock(*mcu, words, QByteArray(16, char(0xFF)));
    addBlock(*mcu, ecc, QByteArray(16, char(0xFF)));
    open();

    const auto aRows = values(fieldRow("0x1FFF7100 W", "A"));
    const auto bRows = values(fieldRow("0x1FFF7100 W", "B"));
    QStandardItem* unit = fieldRow("0x1FFF7200 E", "U_0");
    ASSERT_TRUE(unit);
    const auto uRows = values(unit);
    ASSERT_EQ(aRows.size(), 2);
    ASSERT_EQ(bRows.size(), 2);
    ASSERT_EQ(uRows.size(), 4);

    struct Edit {
        QStandardItem* cell;
        const char* text;
    } edits[] = {
        {aRows[0], "0x11223344"},
        {aRows[1], "0xFFFFFFFF"},  // programs nothing: left out
        {bRows[1], "0x00000000"},
        {bRows[1], "0xA0B0C0D0"},  // a second edit of a row replaces the first
        {uRows[2], "0x01020304"},  // row 2 of the unit: the whole unit goes
    };
    for (const Edit& e : edits)
        type(e.cell, QString::fromLatin1(e.text));
    answers = {true};
    dialog->findChild<QPushButton*>(QStringLiteral("btnApply"))->click();

    ASSERT_EQ(applied.size(), 1u);
    // Values are typed with the highest byte first and sent with the lowest address first, so
    // 0x11223344 goes out as 44 33 22 11. Row 2 of the unit covers offsets 8 to 11; the other rows
    // are filled with the bytes read from the chip, here all FF, and the address is that of the
    // unit.
    const OtpMap expected{
        {0x1FFF7100ul, QByteArray::fromHex("44332211")},
        {0x1FFF710Cul, QByteArray::fromHex("D0C0B0A0")},
        {0x1FFF7200ul, QByteArray::fromHex("FFFFFFFF" "FFFFFFFF" "04030201" "FFFFFFFF")},
    };
    EXPECT_EQ(dataOf(applied[0]), expected);
    EXPECT_TRUE(locksOf(applied[0]).isEmpty());
    // One question covers the plain rows and the ECC unit together.
    ASSERT_EQ(questions, 1);
}

TEST_F(OtpEditorTest, TheUserConfirmsWhatWillBeWrittenOrNothingIsSent)
{
    OTPBlockInfo b = block("W", 0x1FFF7100, 8, 32, 32, "", 0x1FFF7400);
    // The lock lies 2 bytes into the lock area at 0x1FFF7400 and is 16 bits wide, so 0xA55A is
    // written at 0x1FFF7402 as 5A A5.
    b.fields << lockedField("A", 0x1FFF7100, 8, "W", 2, 16, 0xA55A);
    addBlock(*mcu, b, QByteArray(8, char(0xFF)));
    open();
    type(values(fieldRow("0x1FFF7100 W", "A"))[0], QStringLiteral("0x11223344"));
    cellOf(model(), fieldRow("0x1FFF7100 W", "A"), 2)->setCheckState(Qt::Checked);

    answers = {false};
    dialog->findChild<QPushButton*>(QStringLiteral("btnApply"))->click();
    EXPECT_TRUE(applied.empty());
    ASSERT_EQ(messages.size(), 1u);
    const QString q = messages[0].text;
    EXPECT_TRUE(q.startsWith(QStringLiteral("OTP data can be programmed only once and can never be erased or "
                                            "modified.\n")));
    // The question lists bytes in the order they are stored, not as typed, and marks lock writes
    // apart from data writes.
    EXPECT_TRUE(q.contains(QStringLiteral("0x1FFF7100: 44 33 22 11"))) << q.toStdString();
    EXPECT_TRUE(q.contains(QStringLiteral("0x1FFF7402 (lock): 5A A5"))) << q.toStdString();

    // Nothing is entered again before this second click: a refused confirmation must leave the
    // edit and the tick in place.
    answers = {true};
    dialog->findChild<QPushButton*>(QStringLiteral("btnApply"))->click();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(locksOf(applied[0]), (OtpMap{{0x1FFF7402ul, QByteArray::fromHex("5AA5")}}));
}

TEST_F(OtpEditorTest, LockTicks)
{
    // A lock write needs three things at once: a box left ticked, valid OTP data and a lock
    // address in the description. Each later case takes one of them away.
    struct Case {
        const char* what;
        bool untick;
        int dataValid;
        quint32 lockBase;
        bool sent;
    } cases[] = {
        {"ticked", false, 1, 0x1FFF7400, true},
        {"ticked and unticked", true, 1, 0x1FFF7400, false},
        {"OTP data not valid", false, 0, 0x1FFF7400, false},
        {"no lock bytes in the description", false, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mcu->registerInfo.reset(new RegisterInfo());
        mcu->registerInfo->setOTPDataValid(c.dataValid);
        OTPBlockInfo b = block("W", 0x1FFF7100, 8, 32, 32, "", c.lockBase);
        b.fields << lockedField("A", 0x1FFF7100, 8, "W", 1, 8, 0x3C);
        addBlock(*mcu, b, QByteArray(8, char(0xFF)));
        applied.clear();
        questions = 0;
        open();
        QStandardItem* box = cellOf(model(), fieldRow("0x1FFF7100 W", "A"), 2);
        // A disabled box is left alone, since a user could not tick it either; setCheckState would
        // get round that.
        if (box->isEnabled()) {
            box->setCheckState(Qt::Checked);
            if (c.untick)
                box->setCheckState(Qt::Unchecked);
        }
        dialog->findChild<QPushButton*>(QStringLiteral("btnApply"))->click();
        // A request goes out even when there is nothing to write; it then carries empty maps.
        ASSERT_EQ(applied.size(), 1u);
        const OtpMap locks = locksOf(applied[0]);
        const OtpMap expected = c.sent ? OtpMap{{0x1FFF7401ul, QByteArray::fromHex("3C")}} : OtpMap();
        EXPECT_EQ(locks, expected);
        // Nothing one-time to write: no question.
        EXPECT_EQ(questions, c.sent ? 1 : 0);
    }
}

TEST_F(OtpEditorTest, DownloadRequests)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("otp.bin");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(counting(16, 0x40));
    }
    const QString empty = dir.filePath("empty.bin");
    {
        QFile f(empty);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The only block ends at 0x1FFF711F, so a download at 0x1FFF711E has room for 2 bytes of the
    // 16-byte file.
    OTPBlockInfo b = block("W", 0x1FFF7100, 32, 8, 32);
    b.fields << field("A", 0x1FFF7100, 32, "W");
    addBlock(*mcu, b, QByteArray(32, char(0xFF)));
    open();
    auto* path = dialog->findChild<QLineEdit*>(QStringLiteral("Edit_OTPFilPath"));
    auto* start = dialog->findChild<QLineEdit*>(QStringLiteral("Edit_OPTStartAddr"));
    auto* download = dialog->findChild<QPushButton*>(QStringLiteral("pushButton_Download"));
    auto* browse = dialog->findChild<QPushButton*>(QStringLiteral("Btn_OTPDownloadBrowse"));

    // A file that is too long costs two questions, one about cutting it and one about the write
    // itself. That is why the cut case scripts two answers, while a no to the first ends it.
    struct Case {
        const char* what;
        QString file;  // empty: Browse is cancelled
        const char* address;
        std::deque<bool> answers;
        const char* notice;  // last message; empty: none but questions
        long length;         // -1: nothing sent
    } cases[] = {
        {"no file", QString(), "1FFF7100", {}, "Please fill in the file path!", -1},
        {"empty file", empty, "1FFF7100", {}, "The file is empty!", -1},
        {"no address", file, "", {}, "Please fill in the start address!", -1},
        {"outside every block", file, "1FFF7000", {}, "Please check the start address!", -1},
        {"fits", file, "1FFF7100", {true}, "", 16},
        {"fits, not confirmed", file, "1FFF7100", {false}, "", -1},
        {"too long, cut to the room", file, "1FFF711E", {true, true}, "", 2},
        {"too long, refused", file, "1FFF711E", {false}, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        files = c.file.isEmpty() ? QStringList() : QStringList{c.file};
        // Browse is clicked in every case, so a cancelled one in the first case leaves the dialog
        // without a file.
        browse->click();
        start->setText(QString::fromLatin1(c.address));
        messages.clear();
        downloads.clear();
        answers = c.answers;
        download->click();
        // A leftover answer would mean that a confirmation the case counts on was never asked.
        EXPECT_TRUE(answers.empty());
        if (*c.notice) {
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back().text, QString::fromLatin1(c.notice));
        }
        if (c.length < 0) {
            EXPECT_TRUE(downloads.empty());
            continue;
        }
        ASSERT_EQ(downloads.size(), 1u);
        const CommunicationParams& p = downloads[0];
        EXPECT_EQ(p.getValue(QString::fromLatin1(ParamKey::OptimizeFileLength), 0L), c.length);
        EXPECT_EQ(p.getValue(QString::fromLatin1(ParamKey::OtpDownloadAddress), 0ul),
                  QString::fromLatin1(c.address).toULong(nullptr, 16));
        EXPECT_EQ(p.getValue(QString::fromLatin1(ParamKey::OtpFilePath), QString()), c.file);
        // The Verify box is not touched in this test, and the request then leaves the key out
        // altogether instead of carrying false.
        EXPECT_FALSE(p.contains(QString::fromLatin1(ParamKey::IsVerify)));
        // The last question names what goes in for good.
        EXPECT_TRUE(messages.back().text.contains(QStringLiteral("40 41"))) << messages.back().text.toStdString();
    }
    // A cancelled Browse leaves the old path on view but not in force.
    files = QStringList{file};
    browse->click();
    files.clear();
    browse->click();
    EXPECT_EQ(path->text(), file);
    // The address is a good one, so the missing file is the only reason left to refuse.
    start->setText(QStringLiteral("1FFF7100"));
    messages.clear();
    download->click();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text, QStringLiteral("Please fill in the file path!"));
}

TEST_F(OtpEditorTest, TheDialogClosesOnlyWhenEveryWriteWentIn)
{
    OTPBlockInfo b = block("W", 0x1FFF7100, 8, 32, 32, "", 0x1FFF7400);
    b.fields << lockedField("A", 0x1FFF7100, 8, "W", 0, 8, 0x00);
    addBlock(*mcu, b, QByteArray(8, char(0xFF)));

    // Reports arrive in the order data, then lock. When the data fails, no lock report follows,
    // and the dialog has to stay open after that single one.
    struct Case {
        const char* what;
        std::vector<bool> reports;
        bool closed;
    } cases[] = {
        {"data and lock written", {true, true}, true},
        {"data written, lock failed", {true, false}, false},
        {"data failed", {false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        // The dialog must really be shown, since its closing is read from isVisible().
        dialog->show();
        type(values(fieldRow("0x1FFF7100 W", "A"))[0], QStringLiteral("0x00000000"));
        // With both a value and a lock pending, a single success is not the end.
        cellOf(model(), fieldRow("0x1FFF7100 W", "A"), 2)->setCheckState(Qt::Checked);
        answers = {true};
        dialog->findChild<QPushButton*>(QStringLiteral("btnApply"))->click();
        messages.clear();
        for (size_t i = 0; i < c.reports.size(); ++i) {
            // Checked before each report, so a dialog that closes after the data succeeded, with
            // the lock still open, is caught at the second pass.
            EXPECT_TRUE(dialog->isVisible()) << "before report " << i;
            // The test emits the service's completion signal itself, in place of a finished
            // operation.
            emit service->emitOperationCompleteToUI(Task::ApplyOTP, 11, c.reports[i], QStringLiteral("report %1").arg(i),
                                                    CommunicationParams());
        }
        EXPECT_EQ(!dialog->isVisible(), c.closed);
        // Every report also reaches the user as a message, whether or not it closes the dialog.
        EXPECT_EQ(messages.size(), c.reports.size());
    }
    // A download closes the dialog on its success.
    open();
    dialog->show();
    // A download has no separate lock step, so its one successful report is enough to close the
    // dialog.
    emit service->emitOperationCompleteToUI(Task::DownloadOTP, 11, true, QStringLiteral("Write OTP Data Succeed!"),
                                            CommunicationParams());
    EXPECT_FALSE(dialog->isVisible());
}

} // namespace
