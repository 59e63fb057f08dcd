/*
 * Shows the current chip's option-byte, efuse and OTP registers as a tree, takes edits of their
 * fields and sends the result to the chip. A changed cell runs through treeItemChanged, which
 * checks the input, then updates the register model, the image, the register's text and its
 * complement. The image is the chip object's own, so edits land there at once and leaving without
 * an apply means reading the chip again. The apply slots ask their questions and start a request;
 * its answer arrives in On0perationComplete, which closes the dialog.
 */
#include "ui/editors/EditOptionBytesDlg.h"

#include "chip/VexaMCU.h"
#include "operations/CommunicationParams.h"
#include "operations/CommunicationService.h"
#include "operations/HexFile.h"
#include "operations/OperationCodes.h"
#include "platform/DataPath.h"
#include "platform/Log.h"
#include "regmodel/BitFields.h"
#include "regmodel/RegisterInfo.h"
#include "ui/IconHelper.h"
#include "ui/UiPrompts.h"
#include "ui/editors/OptionEditFamily.h"

#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTreeView>

#include <algorithm>

namespace {

QString tr_(const char* text) { return QCoreApplication::translate("EditOptionBytesDlg", text); }

// First sort key of the groups in buildTree: the position in this list is the rank (0, 1, 2), so
// an Efuse group comes after the OptionBytes groups even when its address is lower.
int groupTypeRank(const QString& type)
{
    static const QStringList order{QStringLiteral("OptionBytes"), QStringLiteral("Efuse"), QStringLiteral("OTP")};
    return order.indexOf(type); // -1: before "OptionBytes"
}

// A substring test that ignores case, so a combined access text such as "ReadWrite" counts as
// writable as well.
bool writable(const RegisterItem& reg) { return reg.access.toUpper().contains(QLatin1String("WRITE")); }

// The register model keeps its numbers as text in two bases. Widths and offsets of bit fields are
// decimal, sizes and address offsets of registers are hexadecimal: a register size of "20" means
// 32 bits, a field width of "20" means 20. Mixing up the two helpers gives wrong masks without any
// error.
int decText(const QString& text) { return int(RegNumber::decU32(text)); }
int hexText(const QString& text) { return int(RegNumber::hexU32(text)); }

// Largest efuse file read whole into memory.
constexpr qint64 kMaxEfuseFile = 1024LL * 1024;

// This question and the next are asked from two places: when the enabling bit is ticked while an
// area is already set, and when an area bound is edited while the bit is already requested. Either
// order of edits therefore meets the question.
const char kFmcQuestion[] =
    "Be careful you are enabling secure access mode, make sure you have put a valid secure/non-secure code and set "
    "the FMC_SCR_AREA address correctly, otherwise you will lose your device, continue to operate?";
const char kEfuseQuestion[] =
    "Be careful you are enabling secure access mode, make sure you have put a valid secure/non-secure code and set "
    "the EFUSE_SCR_AREA address correctly, otherwise you will lose your device, continue to operate?";
const char kSecureApplyQuestion[] =
    "Be careful that after the Option Byte is applied successfully, the chip will disconnect and enter secure access "
    "mode, continue to operate?";

} // namespace

// The image and register pointers taken here are borrowed from the chip object, not copied, so the
// dialog works on the same data as the rest of the program and must not delete it.
EditOptionBytesDlg::EditOptionBytesDlg(QWidget* parent, CommunicationService* service)
    : Dlg_Abstract(parent), m_service(service)
{
    registerCommunicationTypes();
    buildForm();
    centreOnScreen();

    m_mcu = currentMcu();
    if (m_mcu) {
        m_image = m_mcu->optionBytes.get();
        m_regs = m_mcu->registerInfo.get();
        m_series = m_mcu->params.series;
        m_family = OptionEditFamily::create(*m_mcu);
    }

    // The optional controls start hidden and are shown again by what the chip offers. Some share a
    // place in the bottom row (Apply Efuse and Apply OTP have the same rectangle), so check the
    // positions in buildForm before showing another one.
    for (QWidget* w : {static_cast<QWidget*>(m_btnApplyEfuse), static_cast<QWidget*>(m_btnLoad),
                       static_cast<QWidget*>(m_btnSave), static_cast<QWidget*>(m_btnInit),
                       static_cast<QWidget*>(m_modelBox), static_cast<QWidget*>(m_btnApplyAesIv),
                       static_cast<QWidget*>(m_btnApplyOtp)})
        w->hide();
    if (m_regs && m_regs->hasRegionType(1)) {
        m_btnApplyEfuse->show();
        m_btnLoad->show();
        m_btnSave->show();
    }
    if (m_series == 38)
        m_btnApplyOtp->show();
    if (m_series == 24)
        m_btnApplyAesIv->show();
    if (m_mcu && m_mcu->params.externalStorage) {
        m_storagePath = DataPath::find(QStringLiteral("OptionBytesXML/ExternalStorage.xml"));
        Log::info(QStringLiteral("External-storage models: %1").arg(m_storagePath));
        m_btnInit->show();
        m_modelBox->show();
        // setBusy has to repeat this rule, because it enables the buttons again after a request
        // and would otherwise switch this one on.
        m_btnApply->setEnabled(false);
    }
    // Connected before anything can fail, so a dialog without its tree still
    // closes when the re-read of its close button completes.
    if (m_service)
        connect(m_service, &CommunicationService::emitOperationCompleteToUI, this,
                [this](int task, int step, bool ok, QString message, CommunicationParams) {
                    // The lambda drops the signal's last argument, which the slot does not take.
                    // With the dialog as context object, Qt breaks the connection when the dialog
                    // is destroyed.
                    On0perationComplete(task, step, ok, message);
                });
    if (!m_storagePath.isEmpty()) {
        if (!loadExternalStorageModels()) {
            UiPrompts::information(this, UiPrompts::tipsTitle(), tr_("ExternalStorage XML format error"));
            // The dialog stays open without a tree: buildTree is not reached, so there is no model
            // and no edit handler. Methods that can run in this state, such as rowsNamed and
            // resumeReaction, test m_model for that reason.
            return;
        }
        if (!m_storage.models.isEmpty()) {
            m_modelBox->addItems(m_storage.models.keys());
            m_modelBox->setCurrentText(m_storage.current);
        }
    }
    m_title->installEventFilter(this);
    IconHelper::Instance()->SetIcon(m_btnClose, QChar(0xF00D), 10);
    IconHelper::Instance()->SetIcon(m_btnMin, QChar(0xF068), 10);
    buildTree();
}

EditOptionBytesDlg::~EditOptionBytesDlg() = default;

// Places the widgets at fixed positions in a dialog of fixed size. The object names are part of
// the wiring, not decoration: slots called on_<name>_clicked are found through them, so renaming a
// button here silently cuts it off from its slot.
void EditOptionBytesDlg::buildForm()
{
    setObjectName(QStringLiteral("EditOptionBytesDlg"));
    setWindowTitle(tr_("EditOptionBytesDlg"));
    setFixedSize(717, 695);
    setStyleSheet(QStringLiteral("QTreeView{font: 12px;} QPushButton{font: bold 12px;}"));

    m_titleBar = new QWidget(this);
    m_titleBar->setObjectName(QStringLiteral("widget_title"));
    m_titleBar->setMinimumSize(150, 33);
    m_titleBar->setGeometry(0, 0, 731, 33);
    m_titleBar->setAttribute(Qt::WA_StyledBackground);
    m_titleBar->setStyleSheet(QStringLiteral(
        "QWidget#widget_title{background:rgb(39, 88, 126);}"
        "QPushButton{border-radius:0px;color:#F0F0F0;background-color:rgba(0,0,0,0);border-style:none;}"
        "QPushButton:hover{background-color:qlineargradient(spread:pad,x1:0,y1:1,x2:0,y2:0,"
        "stop:0 rgba(120,120,120,0),stop:1 #8C8C8C);}"
        "QPushButton#btnMenu_Close:hover{background-color:qlineargradient(spread:pad,x1:0,y1:1,x2:0,y2:0,"
        "stop:0 rgba(238,0,0,128),stop:1 rgba(238,44,44,255));}"));
    m_title = new QLabel(tr_("OptionBytes"), m_titleBar);
    m_title->setObjectName(QStringLiteral("lab_Title"));
    m_title->setStyleSheet(QStringLiteral("font: 14px \"微软雅黑\"; color: rgb(255, 255, 255);"));
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_title->setGeometry(10, 10, 101, 19);
    auto* menu = new QWidget(m_titleBar);
    menu->setObjectName(QStringLiteral("widget_menu"));
    menu->setGeometry(560, 0, 151, 31);
    auto* row = new QHBoxLayout(menu);
    row->setObjectName(QStringLiteral("horizontalLayout"));
    row->setSpacing(0);
    row->setContentsMargins(0, 0, 0, 0);
    auto titleButton = [&](const char* name, const char* tip, int width) {
        auto* b = new QPushButton(menu);
        b->setObjectName(QString::fromLatin1(name));
        b->setFlat(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::ArrowCursor);
        b->setMinimumWidth(width);
        b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
        b->setToolTip(tr_(tip));
        row->addWidget(b);
        return b;
    };
    m_btnMenu = titleButton("btnMenu", "菜单", 31);
    m_btnMin = titleButton("btnMenu_Min", "最小化", 31);
    m_btnMax = titleButton("btnMenu_Max", "最大化", 31);
    m_btnClose = titleButton("btnMenu_Close", "关闭", 40);

    auto button = [&](const char* name, const char* text, int x, int y, int w, int h) {
        auto* b = new QPushButton(tr_(text), this);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(x, y, w, h);
        // Push buttons inside a QDialog are auto-default. Left that way, the Enter key could press
        // one of them, for example an apply button.
        b->setAutoDefault(false);
        return b;
    };
    m_btnCollapse = button("BtnCollapseALL", "Collapse All", 15, 35, 111, 23);
    m_btnExpand = button("BtnExpandALL", "Expand All", 130, 35, 111, 23);
    m_tree = new QTreeView(this);
    m_tree->setObjectName(QStringLiteral("treeView"));
    m_tree->setGeometry(15, 60, 691, 591);
    m_tree->setStyleSheet(QStringLiteral("QTreeView{alternate-background-color: rgb(233, 243, 250); font: 12px;}"
                                         "QTreeView::item{height: 30px;}"));
    m_btnLoad = button("Btn_Load", "Efuse Load", 10, 660, 85, 23);
    m_btnSave = button("Btn_Save", "Efuse Save", 100, 660, 85, 23);
    m_modelBox = new QComboBox(this);
    m_modelBox->setObjectName(QStringLiteral("CBox_Model"));
    m_modelBox->setGeometry(190, 660, 131, 22);
    m_btnInit = button("Btn_Init", "Init Data", 330, 660, 75, 23);
    m_btnApplyAesIv = button("Btn_ApplyAESIV", "Apply AESIV", 350, 660, 85, 23);
    m_btnApplyEfuse = button("Btn_ApplyEfuse", "Apply Efuse", 440, 660, 85, 23);
    m_btnApplyOtp = button("Btn_ApplyOTP", "Apply OTP", 440, 660, 85, 23);
    m_btnApply = button("Btn_Apply", "Apply OB", 530, 660, 85, 23);
    m_btnCancel = button("Btn_Cancle", "Cancel", 620, 660, 85, 23);

    connect(m_btnApply, &QPushButton::clicked, this, &EditOptionBytesDlg::OnBtnApplyClicked);
    connect(m_btnCancel, &QPushButton::clicked, this, &EditOptionBytesDlg::OnBtnCancleClicked);
    connect(m_btnApplyEfuse, &QPushButton::clicked, this, &EditOptionBytesDlg::OnBtnApplyEfuseClicked);
    connect(m_btnApplyOtp, &QPushButton::clicked, this, &EditOptionBytesDlg::OnBtnApplyOTPClicked);
    connect(m_btnCollapse, &QPushButton::clicked, this, &EditOptionBytesDlg::OnBtnCollapseALLClicked);
    connect(m_btnExpand, &QPushButton::clicked, this, &EditOptionBytesDlg::OnBtnExpandALLClicked);
    // Has to come after all buttons exist and carry their names, since it searches the children
    // present at this moment. It serves the slots named on_..._clicked; the buttons connected by
    // hand above have slots that do not follow this pattern and so are not connected twice.
    QMetaObject::connectSlotsByName(this);
}

// ---------------------------------------------------------------------------
// The tree

void EditOptionBytesDlg::refillEfuseBlocks()
{
    // Filled afresh before each use. Loading, copying and saving all walk this map, so an efuse
    // file holds the blocks back to back in the map's order, without addresses or gaps.
    m_efuseBlocks.clear();
    if (!m_regs)
        return;
    const QMap<quint32, MemoryBlockInfo> blocks = m_regs->memoryBlocks();
    for (auto it = blocks.constBegin(); it != blocks.constEnd(); ++it) {
        if (it.value().RegType == QLatin1String("Efuse"))
            m_efuseBlocks.insert(it.key(), it.value());
    }
}

// Spreads the loaded file over the efuse blocks of the image. With blocks of 16 and 32 bytes, the
// first takes file bytes 0 to 15 and the second bytes 16 to 47. The caller must have checked that
// the image and the register model exist.
void EditOptionBytesDlg::copyEfuseFileIntoImage()
{
    refillEfuseBlocks();
    qint64 offset = 0;
    for (auto it = m_efuseBlocks.constBegin(); it != m_efuseBlocks.constEnd(); ++it) {
        const qint64 length = qMin<qint64>(it.value().length, kOptionBlockBytes);
        const auto block = m_image->find(it.key());
        // The load checked that every block's bytes are in the file.
        if (block != m_image->end() && offset + length <= m_efuseFile.size())
            memcpy(block->data, m_efuseFile.constData() + offset, size_t(length));
        // Moves on even when the image lacks this block; otherwise the blocks after it would
        // receive the bytes of their predecessor.
        offset += length;
    }
    // The tree reads field values from the register model, not from the image, so the model must
    // be decoded again after the bytes have changed.
    m_regs->decodeOptionBytes(*m_image);
}

// Builds a new model from the register model and the image; runs at start and again after an efuse
// file was loaded. The edit handler is cut off first and connected at the very end, so filling in
// the rows is not taken for a series of user edits.
void EditOptionBytesDlg::buildTree()
{
    m_tree->setAlternatingRowColors(true);
    m_tree->setFocusPolicy(Qt::NoFocus);
    if (m_itemConnection)
        disconnect(m_itemConnection);
    QStandardItemModel* old = m_model;
    m_model = new QStandardItemModel(m_tree);
    m_model->setHorizontalHeaderLabels({tr_("Name"), tr_("Value"), tr_("Description")});
    m_tree->setModel(m_model);
    // A view does not own its model, so setModel leaves the old one alive. It is deleted after the
    // switch, when the view no longer uses it.
    delete old;
    // Without a chip the view keeps an empty model with its three headers, and no edit handler is
    // connected.
    if (!m_regs || !m_image)
        return;

    // Must happen before the rows are made, so that they show the loaded bytes instead of those
    // read from the chip.
    if (m_efuseLoaded && m_regs->hasRegionType(1))
        copyEfuseFileIntoImage();

    QList<OPBytesInfo> groups = m_regs->groups().values();
    std::stable_sort(groups.begin(), groups.end(), [](const OPBytesInfo& a, const OPBytesInfo& b) {
        const int ra = groupTypeRank(a.RegType);
        const int rb = groupTypeRank(b.RegType);
        if (ra != rb)
            return ra < rb;
        return a.baseAddress < b.baseAddress;
    });
    const bool external = m_mcu && m_mcu->params.externalStorage;
    for (const OPBytesInfo& group : groups) {
        if (external && m_series == 21)
            continue;
        if ((m_series == 46 || m_series == 49) && group.RegType != QLatin1String("OptionBytes"))
            continue;
        // A group whose block is not in the image has no bytes to show, and readRegister and
        // writeRegister could not find its block for an edit.
        if (!m_image->contains(group.baseAddress))
            continue;
        // treeItemChanged reads the base address back from the first ten characters of this text,
        // "0x" and eight digits. Changing the prefix or the padding breaks every edit below the
        // group.
        auto* groupItem = new QStandardItem(
            QStringLiteral("0x%1 %2")
                .arg(QString::number(group.baseAddress, 16).toUpper().rightJustified(8, QLatin1Char('0')),
                     group.RegType));
        groupItem->setEditable(false);
        m_model->appendRow(groupItem);
        for (const RegisterItem& described : group.registers) {
            // The group list describes the registers, while this lookup gives the register with
            // its current value. An empty name means that the lookup found nothing, and the
            // description is shown instead.
            RegisterItem reg = m_regs->getRegister(described.name);
            if (reg.name.isEmpty())
                reg = described;
            const int size = hexText(reg.size);
            auto* name = new QStandardItem(reg.name);
            auto* value = new QStandardItem(formatHexByWidth(reg.currentValue, size));
            auto* desc = new QStandardItem(QString());
            for (QStandardItem* i : {name, value, desc})
                i->setEditable(false);
            groupItem->appendRow({name, value, desc});
            for (const BitFieldItem& describedField : described.fields) {
                // Protection of memory the part lacks: hidden, its bits written back as read.
                if (m_regs->guardsOnlyBeyondFlash(RegisterInfo::fieldKey(reg.name, describedField.name)))
                    continue;
                BitFieldItem f = describedField;
                m_regs->getBitField(RegisterInfo::fieldKey(reg.name, describedField.name), f);
                const int width = decText(f.bitWidth);
                auto* fname = new QStandardItem(f.name);
                auto* fvalue = new QStandardItem;
                auto* fdesc = new QStandardItem(f.brief);
                fdesc->setToolTip(f.brief);
                for (QStandardItem* i : {fname, fvalue, fdesc})
                    i->setEditable(false);
                // One-bit fields become tick boxes, wider ones hexadecimal text. The edit handler
                // tells the two kinds apart by isCheckable alone, so a cell must not be both
                // tickable and typed into.
                if (width == 1) {
                    fvalue->setCheckable(writable(reg));
                    // Setting the state shows the box even when the cell is not checkable, so a
                    // read-only bit is still displayed but cannot be clicked.
                    fvalue->setData(f.value != 0 ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
                    // Remembers that DRP was set when the tree was built. seriesRulesAllow uses it
                    // for the WP rule of series 7 and 27; ticking or clearing DRP later does not
                    // change this flag.
                    if (f.name == QLatin1String("DRP") && f.value != 0)
                        m_drp = true;
                } else {
                    fvalue->setText(formatHexByWidth(f.value, width));
                    // Typing into a wider field needs more than write access: the register's
                    // complement text must also be exactly "FFFF". Otherwise the value is for
                    // display.
                    fvalue->setEditable(writable(reg) && reg.complement == QLatin1String("FFFF"));
                }
                // Fields hang below the register's name cell in column 0. The edit handler relies
                // on this depth: the parent of a field cell is the register, and the parent of
                // that is the group.
                name->appendRow({fname, fvalue, fdesc});
            }
        }
    }
    // Comes before the columns are sized, because rows inside collapsed branches do not count when
    // a column is fitted to its contents.
    m_tree->expandAll();
    // Descriptions are shown whole: the column takes its longest text and
    // the view scrolls sideways when that is wider than the dialog.
    m_tree->setTextElideMode(Qt::ElideNone);
    m_tree->header()->setStretchLastSection(false);
    for (int column = 0; column < 3; ++column)
        m_tree->resizeColumnToContents(column);
    // Width left for the descriptions. With a viewport of 689 and columns of 200 and 120, 369
    // remain: a description column of 300 is widened to 369, one of 500 stays as it is and the
    // view scrolls.
    const int room = m_tree->viewport()->width() - m_tree->columnWidth(0) - m_tree->columnWidth(1);
    if (m_tree->columnWidth(2) < room)
        m_tree->setColumnWidth(2, room);
    m_itemConnection = connect(m_model, &QStandardItemModel::itemChanged, this, &EditOptionBytesDlg::treeItemChanged);
    // The view outlives the model, so without the unique flag each rebuild would add one more
    // connection to the same slot.
    connect(m_tree, &QTreeView::doubleClicked, this, &EditOptionBytesDlg::OnlineTreeViewDoubleClick,
            Qt::UniqueConnection);
}

// Cuts off the edit handler alone. The view still hears about the change and repaints, which
// blocking the model's signals would prevent. Calls are not counted: after two suspends, a single
// resume turns the handler on again, so do not nest a suspended section inside another.
void EditOptionBytesDlg::suspendReaction()
{
    if (m_itemConnection)
        disconnect(m_itemConnection);
    m_itemConnection = QMetaObject::Connection();
}

// Does nothing while the handler is connected. That lets endInit call it after refuse has already
// done so, without the handler running twice for one change.
void EditOptionBytesDlg::resumeReaction()
{
    if (!m_itemConnection && m_model)
        m_itemConnection = connect(m_model, &QStandardItemModel::itemChanged, this, &EditOptionBytesDlg::treeItemChanged);
}

// Searches the names in column 0 at every depth of the tree. The same field name can occur below
// several registers, so a caller must either check the parent of each hit or insist on a single
// one.
QList<QStandardItem*> EditOptionBytesDlg::rowsNamed(const QString& name) const
{
    QList<QStandardItem*> found;
    if (!m_model)
        return found;
    const QModelIndexList hits =
        m_model->match(m_model->index(0, 0), Qt::DisplayRole, name, -1,
                       Qt::MatchExactly | Qt::MatchCaseSensitive | Qt::MatchRecursive);
    for (const QModelIndex& i : hits)
        found << m_model->itemFromIndex(i);
    return found;
}

// For a top-level row QStandardItem::parent() returns null, so its value cell has to be fetched
// from the model itself.
QStandardItem* EditOptionBytesDlg::valueCell(QStandardItem* nameItem) const
{
    QStandardItem* parent = nameItem->parent();
    return parent ? parent->child(nameItem->row(), 1) : m_model->item(nameItem->row(), 1);
}

// A double click starts an edit; the text shown before it is kept here so that refuse can put it
// back when the typed value is turned down.
void EditOptionBytesDlg::OnlineTreeViewDoubleClick(const QModelIndex& index)
{
    m_editStartText = index.data(Qt::DisplayRole).toString();
}

void EditOptionBytesDlg::OnBtnExpandALLClicked() { m_tree->expandAll(); }
void EditOptionBytesDlg::OnBtnCollapseALLClicked() { m_tree->collapseAll(); }

// ---------------------------------------------------------------------------
// The edit handler

void EditOptionBytesDlg::endInit()
{
    // Ends the state set by the Init Data button, in which treeItemChanged takes the new and the
    // previous text from the m_init members instead of the cell and m_editStartText. The handler
    // comes here on its way out, so the next user edit is read from the cell again; for an
    // ordinary edit nothing happens.
    if (!m_init)
        return;
    m_init = false;
    m_initValueText = QStringLiteral("0x00000000");
    resumeReaction();
}

bool EditOptionBytesDlg::ask(const QString& text)
{
    return UiPrompts::question(this, UiPrompts::tipsTitle(), text);
}

// Puts the cell back on screen and nothing else, so it must be called before the edit has been
// stored in the register model or the image. A tick is undone by flipping it, a typed value needs
// its old text.
void EditOptionBytesDlg::refuse(QStandardItem* item, bool isCheck, const QString& previousText)
{
    // Without this, restoring the cell would run the edit handler again for the undo itself and
    // could ask the user a second time.
    suspendReaction();
    if (isCheck)
        item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    else
        item->setText(previousText);
    resumeReaction();
    endInit();
}

// Fetches a register's current bits from the image; on false, *value is left as it was. The
// register must lie wholly inside its block: in a block of 16 bytes, a 16-bit register takes 2
// bytes, so offset 0xE fits (14 + 2 = 16) and offset 0xF is rejected.
bool EditOptionBytesDlg::readRegister(quint32 groupBase, const RegisterItem& reg, quint32* value) const
{
    const auto block = m_image ? m_image->constFind(groupBase) : OPBMap::const_iterator();
    if (!m_image || block == m_image->constEnd())
        return false;
    const int size = hexText(reg.size);
    const int offset = hexText(reg.addressOffset);
    const int bytes = qBound(1, (size + 7) / 8, 4);
    // The smaller of the length the block states and the size of its buffer, so a stated length
    // beyond the buffer cannot lead to an access past its end. writeRegister uses the same limit.
    const int limit = int(qMin<quint32>(block->length, kOptionBlockBytes));
    if (size <= 0 || offset < 0 || offset + bytes > limit)
        return false;
    *value = OptionEdit::lowBits(extractBits(block->data, limit, offset, 0, 32), size);
    return true;
}

// Counterpart of readRegister with the same bounds check; on false no byte of the image has
// changed.
bool EditOptionBytesDlg::writeRegister(quint32 groupBase, const RegisterItem& reg, quint32 value)
{
    const auto block = m_image ? m_image->find(groupBase) : OPBMap::iterator();
    if (!m_image || block == m_image->end())
        return false;
    const int size = hexText(reg.size);
    const int offset = hexText(reg.addressOffset);
    const int bytes = qBound(1, (size + 7) / 8, 4);
    const int limit = int(qMin<quint32>(block->length, kOptionBlockBytes));
    if (size <= 0 || offset < 0 || offset + bytes > limit)
        return false;
    // The bytes are joined with the lowest address as the low byte, whatever the byte order of the
    // computer, and are split up in the same way below.
    quint32 word = 0;
    for (int i = 0; i < bytes; ++i)
        word |= quint32(block->data[offset + i]) << (8 * i);
    // Bits beyond the register's size share its last byte and must survive. For a 12-bit register
    // the mask is 0x0FFF: the word 0xA123 with the new value 0x456 becomes 0xA456, stored as 0x56,
    // then 0xA4.
    const quint32 mask = OptionEdit::lowBits(0xFFFFFFFFu, size);
    word = (word & ~mask) | (value & mask);
    for (int i = 0; i < bytes; ++i)
        block->data[offset + i] = uchar(word >> (8 * i));
    return true;
}

// Turns a typed area bound into a flash address and asks the user when it completes an area whose
// secure mode is already requested. False means that the user said no; a field that is not in the
// table is allowed without a question.
bool EditOptionBytesDlg::secureBoundAllowed(const QString& fieldName, const QString& newText)
{
    struct Bound {
        const char* name24;
        const char* name45;
        quint32 unit;
        bool start;
        bool wide; // 32 KB unit
    };
    // The bit range in the brackets is part of the name and selects the row. Series 45 uses the
    // second column of names, any other series the first; the 4 KB fields have the same names in
    // both.
    static const Bound bounds[] = {
        {"SCR_AREA_START[7:0]", "EFUSE_SCR_AREA_START[10:0]", 0x8000, true, true},
        {"SCR_AREA_END[7:0]", "EFUSE_SCR_AREA_END[10:0]", 0x8000, false, true},
        {"SCR_AREA_START[10:0]", "SCR_AREA_START[10:0]", 0x1000, true, false},
        {"SCR_AREA_END[10:0]", "SCR_AREA_END[10:0]", 0x1000, false, false},
    };
    quint32 v = 0;
    // Typed text that is not a hexadecimal number has already been refused by treeItemChanged.
    OptionEdit::parseHex(newText, &v);
    for (const Bound& b : bounds) {
        if (fieldName != QLatin1String(m_series == 45 ? b.name45 : b.name24))
            continue;
        const quint32 base = m_mcu ? m_mcu->params.flashBase : 0x08000000u;
        // A start bound means the first byte of its unit, an end bound the last. With a flash base
        // of 0x08000000 and a unit of 0x1000, the value 3 gives 0x08003000 as a start and
        // 0x08003FFF as an end.
        const quint32 address = base + v * b.unit + (b.start ? 0 : b.unit - 1);
        const int fits = b.wide ? m_family->scrArea32KBoundFits(b.start ? 1 : 0, address)
                                : m_family->scrAreaBoundFits(b.start ? 1 : 0, address);
        // The efuse request is concerned with both the 32 KB and the 4 KB areas, the SCR_MDF
        // request below with the 4 KB areas alone. The tick rules in seriesRulesAllow make the
        // same distinction.
        if (m_family->scrEfuseRequested() && fits == 1 && !ask(QString::fromLatin1(kEfuseQuestion)))
            return false;
        if (!b.wide && m_family->scrMdfRequested() && fits == 1 && !ask(QString::fromLatin1(kFmcQuestion)))
            return false;
        return true;
    }
    return true;
}

// Decides whether an edit may go on, before anything is stored. False makes the caller undo the
// cell, unless *handled is set, which says that the cell has been put right here. The cell already
// shows the new state, so "ticked" means that it has just been ticked.
bool EditOptionBytesDlg::seriesRulesAllow(QStandardItem* item, const BitFieldItem& field, const RegisterItem& reg,
                                          const QString& newText, bool* handled)
{
    const bool isCheck = item->isCheckable();
    const bool ticked = isCheck && item->checkState() == Qt::Checked;
    const bool cleared = isCheck && item->checkState() == Qt::Unchecked;
    const QString& name = field.name;
    switch (m_series) {
    case 21:
        if (reg.name == QLatin1String("EFUSE_FP_CTL"))
            return ask(QStringLiteral("Enter the flash protection state, and it is irreversible, continue to operate?"));
        return true;
    case 7:
    case 27:
        // While DRP is set, a WP tick made in this dialog may be taken back, but clearing a bit
        // without such a tick is turned down. The ticks are remembered by register name.
        if (!(reg.name.contains(QLatin1String("WP")) && m_drp && isCheck))
            return true;
        if (ticked) {
            m_tickedWp << reg.name;
        } else if (cleared) {
            if (m_tickedWp.contains(reg.name)) {
                m_tickedWp.removeAll(reg.name);
            } else {
                UiPrompts::information(this, UiPrompts::tipsTitle(),
                                       QStringLiteral("DRP is set, cannot modify the protection status of WP."));
                // The re-tick runs the handler once more, which writes the bit back as set.
                const bool wasInit = m_init;
                // The handler must be connected here, because setCheckState is meant to run it
                // again, as an ordinary edit and not as part of Init Data. The saved state is put
                // back before endInit closes it.
                m_init = false;
                resumeReaction();
                item->setCheckState(Qt::Checked);
                // The nested run has entered the register as if the user had ticked it. It is
                // removed again, or the next attempt to clear the bit would pass.
                m_tickedWp.removeAll(reg.name);
                m_init = wasInit;
                endInit();
                *handled = true;
                // The cell already shows the wanted tick; with handled set, the caller does not
                // call refuse, which would flip it once more.
                return false;
            }
        }
        return true;
    case 24:
    case 45:
        if (name == QLatin1String("SCR_MDF") && isCheck) {
            if (ticked) {
                // With no area set yet, a tick needs no question now; secureBoundAllowed asks
                // later, when a bound completes the area. The request is recorded after the
                // answer, so a No leaves it as it was.
                if (m_family->isScrAreaSet() == 1 && !ask(QString::fromLatin1(kFmcQuestion)))
                    return false;
                m_family->setScrMdfRequested(1);
            } else if (cleared) {
                m_family->setScrMdfRequested(0);
            }
            return true;
        }
        if (name == QLatin1String("SCR_EFUSE") && isCheck) {
            if (ticked) {
                // Either kind of area is enough for the efuse question, unlike SCR_MDF above,
                // where the 32 KB area is not looked at.
                if ((m_family->isScrArea32KSet() == 1 || m_family->isScrAreaSet() == 1) &&
                    !ask(QString::fromLatin1(kEfuseQuestion)))
                    return false;
                m_family->setScrEfuseRequested(1);
            } else if (cleared) {
                m_family->setScrEfuseRequested(0);
            }
            return true;
        }
        if (name.startsWith(QLatin1String("SCR_AREA")) ||
            (m_series == 45 && name.startsWith(QLatin1String("EFUSE_SCR_AREA"))))
            return secureBoundAllowed(name, newText);
        return true;
    case 38: {
        // Only noted here; the question about the disconnect follows in OnBtnApplyClicked, when
        // the request is about to be sent.
        if (name == QLatin1String("FW_UPDATE") && isCheck)
            m_family->setFwUpdateRequested(ticked ? 1 : 0);
        if (m_family->dieen() && (name.contains(QLatin1String("WP[")) || name.contains(QLatin1String("WP_CNVM["))) &&
            m_dieenSuppressed == 0) {
            bool dontShow = false;
            const bool yes = UiPrompts::questionWithCheck(
                this, UiPrompts::tipsTitle(),
                QStringLiteral("When in DIEEN mode (DIEEN is already set), user should set the same WP and security "
                               "setting in CNVM bank and ECNVM backup bank, continue to operate?"),
                QStringLiteral("Don't show this message again"), &dontShow);
            if (!yes)
                return false;
            // Reached after a Yes. A No returns before this line, so "Don't show this message
            // again" has no effect together with a No and the question comes back at the next
            // edit.
            m_dieenSuppressed = dontShow ? 1 : 0;
        }
        return true;
    }
    default:
        return true;
    }
}

// Carries one edit from the cell into the data. Everything that can turn it down (number format,
// series rules, width, position in the block) comes before the first store, so a refused edit
// leaves the register model and the image as they were. Keep new checks above that point.
void EditOptionBytesDlg::treeItemChanged(QStandardItem* item)
{
    // Besides missing data and a running request, this filters out cells that can be neither
    // ticked nor typed into, such as register values: their changes are not user input.
    if (!item || !m_regs || !m_image || m_busy || !(item->isCheckable() || item->isEditable())) {
        endInit();
        return;
    }
    QStandardItem* regItem = item->parent();
    QStandardItem* groupItem = regItem ? regItem->parent() : nullptr;
    QStandardItem* nameItem = regItem ? regItem->child(item->row(), 0) : nullptr;
    if (!groupItem || !nameItem) {
        endInit();
        return;
    }
    const bool isCheck = item->isCheckable();
    const QString fieldName = nameItem->text();
    const QString regName = regItem->text();
    quint32 groupBase = 0;
    OptionEdit::parseHex(groupItem->text().left(10), &groupBase);
    QStandardItem* regValueCell = regItem->parent()->child(regItem->row(), 1);

    BitFieldItem field;
    m_regs->getBitField(RegisterInfo::fieldKey(regName, fieldName), field);
    if (field.name.isEmpty()) {
        endInit();
        return;
    }
    const RegisterItem reg = m_regs->getRegister(field.registerName);
    const QString previousText = m_init ? m_initPreviousText : m_editStartText;
    const QString newText = m_init ? m_initValueText : item->text();

    // A typed value must be a number; nothing else is stored, not even as 0.
    quint32 typed = 0;
    if (!isCheck && !OptionEdit::parseHex(newText, &typed)) {
        UiPrompts::information(this, UiPrompts::tipsTitle(),
                               QStringLiteral("\"%1\" is not a hexadecimal number; %2 keeps its value.")
                                   .arg(newText, fieldName));
        refuse(item, false, previousText);
        return;
    }

    bool handled = false;
    if (!seriesRulesAllow(item, field, reg, newText, &handled)) {
        if (!handled)
            refuse(item, isCheck, previousText);
        return;
    }

    const int width = decText(field.bitWidth);
    const int offset = decText(field.bitOffset);
    // A value the field cannot hold is refused, not cut to its low bits.
    if (!isCheck && width < 32 && typed != OptionEdit::lowBits(typed, width)) {
        // Reached when cutting the number to the field's width would change it: 9 in a 3-bit field
        // would become 1, so it is refused and the message names 7 as the largest value. A 32-bit
        // field needs no such test, as the parsed number has no more bits than that.
        UiPrompts::information(this, UiPrompts::tipsTitle(),
                               QStringLiteral("%1 is wider than the field %2 (%3 bit%4, at most %5); %2 keeps its "
                                              "value.")
                                   .arg(newText.trimmed(), fieldName)
                                   .arg(width)
                                   .arg(width == 1 ? QString() : QStringLiteral("s"))
                                   .arg(formatHexByWidth(OptionEdit::lowBits(0xFFFFFFFFu, width), width)));
        refuse(item, false, previousText);
        return;
    }
    // Starts from the stored value, so a tick box that is neither checked nor unchecked keeps what
    // it had.
    quint32 value = field.value;
    if (isCheck) {
        if (item->checkState() == Qt::Checked)
            value = 1;
        else if (item->checkState() == Qt::Unchecked)
            value = 0;
    } else {
        value = typed;
    }
    value = OptionEdit::lowBits(value, width);

    quint32 regValue = 0;
    // The register is read from the image, not from the tree, so bits whose fields are hidden or
    // not described go back unchanged. It happens before the field is stored, so that a failure
    // leaves both sides in agreement.
    if (!readRegister(groupBase, reg, &regValue)) {
        UiPrompts::information(this, UiPrompts::tipsTitle(),
                               QStringLiteral("Register %1 lies outside its option-byte block; nothing was changed.")
                                   .arg(reg.name));
        suspendReaction();
        regValueCell->setText(QString());
        resumeReaction();
        refuse(item, isCheck, previousText);
        return;
    }
    // From here on the edit is accepted, and model, image and screen must all follow.
    field.value = value;
    m_regs->insertBitField(field);
    const QString key = RegisterInfo::fieldKey(field.registerName, field.name);
    // The model may keep a protected area's value apart from the bit field it comes from; both are
    // set so that they agree.
    ProtectArea area;
    if (m_regs->getProtectArea(key, area))
        m_regs->setProtectAreaValue(key, int(value));

    const int size = hexText(reg.size);
    // Replaces this field's bits and keeps its neighbours: in a 16-bit register holding 0xFFFF,
    // the value 5 for a 4-bit field at offset 4 gives 0xFF5F.
    insertBits(regValue, offset, width, value);
    regValue = OptionEdit::lowBits(regValue, size);
    writeRegister(groupBase, reg, regValue);
    suspendReaction();
    regValueCell->setText(formatHexByWidth(regValue, size));
    resumeReaction();

    // Needs the finished register value, since the complement is formed from the whole register
    // and not from the edited field.
    updateComplements(item, fieldName, reg, groupBase, regValue, isCheck);
    endInit();
}

// Writes the inverted register value to its complement, if the tree has a row for it. The row is
// looked up by the complement name of the field; for a tick box without such a row, the complement
// name of the register is tried. No match means that there is nothing to do.
void EditOptionBytesDlg::updateComplements(QStandardItem* item, const QString& fieldName, const RegisterItem& reg,
                                           quint32 groupBase, quint32 regValue, bool isCheck)
{
    Q_UNUSED(item);
    QString searched = OptionEdit::complementName(fieldName);
    QList<QStandardItem*> rows = rowsNamed(searched);
    if (rows.isEmpty() && isCheck) {
        searched = OptionEdit::complementName(reg.name);
        rows = rowsNamed(searched);
    }
    const int size = hexText(reg.size);
    quint32 complement = regValue;
    // Inverts just the bits the register has: at a size of 8, 0xA5 becomes 0x5A, and at 16, 0x00A5
    // becomes 0xFF5A. The clamp keeps an odd size text from asking for more than 32 bits.
    invertLowBits(complement, unsigned(qBound(0, size, 32)));
    const QString regComplement = OptionEdit::complementName(reg.name);
    // Otherwise setting a complement cell would count as an edit of its own and start a further
    // round of complements.
    suspendReaction();
    for (QStandardItem* row : rows) {
        QStandardItem* parent = row->parent();
        // The search covers the whole tree, so hits below unrelated registers are dropped here.
        // What remains are rows without children, under the edited register itself or under its
        // complement register.
        if (row->hasChildren() || !parent || !(parent->text() == reg.name || parent->text() == regComplement))
            continue;
        BitFieldItem f;
        m_regs->getBitField(RegisterInfo::fieldKey(parent->text(), searched), f);
        const RegisterItem other = m_regs->getRegister(f.registerName);
        if (other.name.isEmpty() || other.complementFlag == 0)
            continue;
        // The bytes come first: if the register does not fit its block, the text stays too, and
        // the screen does not show a complement that the image lacks.
        if (!writeRegister(groupBase, other, complement))
            continue;
        const QString text = formatHexByWidth(complement, hexText(other.size));
        if (QStandardItem* grand = parent->parent())
            grand->child(parent->row(), 1)->setText(text);
        valueCell(row)->setText(text);
    }
    resumeReaction();
}

// ---------------------------------------------------------------------------
// Apply and leaving

void EditOptionBytesDlg::setBusy(bool busy)
{
    // The flag is needed besides the disabled widgets: the close button and reject() stay
    // reachable during a request and use it to choose between leaving early and the normal way
    // out.
    m_busy = busy;
    m_tree->setEnabled(!busy);
    // The title bar's close button stays: the dialog can always be left.
    for (QPushButton* b : {m_btnLoad, m_btnSave, m_btnInit, m_btnApplyAesIv, m_btnApplyEfuse, m_btnApplyOtp,
                           m_btnApply, m_btnCancel})
        b->setEnabled(!busy && !(b == m_btnApply && m_mcu && m_mcu->params.externalStorage));
    m_modelBox->setEnabled(!busy);
}

// Sends the image for one range: the callers pass 1 for option bytes, 2 for efuse and 3 for OTP. A
// disconnect value of 1 tells the service that the chip will go away after a successful apply.
void EditOptionBytesDlg::sendApply(int range, int ifDisconnect)
{
    CommunicationParams params;
    params.setValue(QString::fromLatin1(ParamKey::ApplyRange), range);
    params.setValue(QString::fromLatin1(ParamKey::OptionBytesMap), m_image);
    params.setValue(QString::fromLatin1(ParamKey::IfDisconnect), ifDisconnect);
    // The request is counted and the dialog made busy before the signal goes out, so an answer
    // that arrived during the emit would still find its request registered.
    ++m_pendingApplies;
    setBusy(true);
    if (m_service)
        emit m_service->startApplyOptionBytes(params);
}

// True means that the apply may go on. The level in the edited image is compared with the one the
// chip object holds; when no level can be found or it has not changed, nothing is asked.
bool EditOptionBytesDlg::confirmReadProtectionChange()
{
    uint32_t wanted = 0;
    if (!m_mcu || !m_image || !m_mcu->SecurityCodeOf(*m_image, &wanted))
        return true;
    const uint32_t was = m_mcu->securityField.value;
    if (wanted == was)
        return true;
    const int width = m_mcu->securityField.bitWidth.toInt();
    const QString change = QStringLiteral("The read-protection level changes from %1 to %2.")
                               .arg(formatHexByWidth(was, width), formatHexByWidth(wanted, width));
    // Either way the flash is at stake: a protected chip's flash cannot be
    // read, and lifting the protection erases it.
    if (m_mcu->readProtected)
        return ask(change + QStringLiteral("\nLifting the read protection makes the chip erase its whole flash: its "
                                           "program and data are lost. A level that still protects keeps the flash "
                                           "unreadable.\nContinue to operate?"));
    return ask(change + QStringLiteral("\nThe chip becomes read-protected: its flash can no longer be read or "
                                       "programmed. Only a removal of the read protection undoes it, and the "
                                       "removal erases the whole flash of the chip.\nContinue to operate?"));
}

void EditOptionBytesDlg::OnBtnApplyClicked()
{
    if (m_busy)
        return;
    // The collected failures belong to one press of a button; older ones must not turn up in the
    // next result.
    m_applyFailures.clear();
    // Comes before the questions of the individual series, and a No here stops the apply for all
    // of them.
    if (!confirmReadProtectionChange())
        return;
    if (m_series == 24 || m_series == 45) {
        int disconnect = 0;
        // A Yes is sent along as the disconnect flag, so the question also decides how the service
        // treats the chip afterwards. A No sends nothing, while the edits stay in the tree.
        if (m_family->isSecureModeRequested()) {
            if (!ask(QString::fromLatin1(kSecureApplyQuestion)))
                return;
            disconnect = 1;
        }
        sendApply(1, disconnect);
        return;
    }
    if (m_series == 38) {
        // Both answers first, then one request: a second one would reach a
        // chip that the first has already sent away. A NO to the first sends
        // nothing; a NO to the second keeps what the first answer asked for.
        int disconnect = 0;
        if (m_family->fwUpdateRequested()) {
            if (!ask(QStringLiteral("Be careful that after the Option Byte is applied successfully, FW_UPDATE will be "
                                    "set, the chip will disconnect and enable hardware copies ECNVM backup data to "
                                    "CNVM, continue to operate?")))
                return;
            disconnect = 1;
        }
        if (m_family->isAnyScrAreaInEffect() && ask(QString::fromLatin1(kSecureApplyQuestion)))
            disconnect = 1;
        sendApply(1, disconnect);
        return;
    }
    sendApply(1, 0);
}

void EditOptionBytesDlg::OnBtnApplyEfuseClicked()
{
    if (m_busy)
        return;
    m_applyFailures.clear();
    int disconnect = 0;
    if ((m_series == 24 || m_series == 45) && m_family->isEfuseSecureModeRequested()) {
        if (!ask(QStringLiteral("Be careful that after the Efuse Data is applied successfully, the chip will "
                                "disconnect and enter secure access mode, continue to operate?")))
            return;
        disconnect = 1;
    }
    // Asked for every series and after the secure-mode question, so the list of bytes is the last
    // thing the user confirms before the request is sent.
    if (!ask(oneTimeQuestion(QStringLiteral("Efuse"))))
        return;
    sendApply(2, disconnect);
}

// Builds the warning with the exact bytes of the image, one line for each block, such as
// "0x1FFFF000: 12 34 AB CD". Blocks of another type and blocks missing from the image are left
// out.
QString EditOptionBytesDlg::oneTimeQuestion(const QString& regType) const
{
    QString bytes;
    const QMap<quint32, MemoryBlockInfo> blocks = m_regs ? m_regs->memoryBlocks() : QMap<quint32, MemoryBlockInfo>();
    for (const MemoryBlockInfo& b : blocks) {
        const auto block = m_image ? m_image->constFind(b.baseAddress) : OPBMap::const_iterator();
        if (b.RegType != regType || !m_image || block == m_image->constEnd())
            continue;
        // The smallest of the described length, the length in the image and the buffer size, so
        // the listing does not run past the block's data.
        const int n = int(qMin<quint32>(qMin(b.length, block->length), quint32(kOptionBlockBytes)));
        bytes += QStringLiteral("0x%1: %2\n")
                     .arg(QString::number(b.baseAddress, 16).toUpper().rightJustified(8, QLatin1Char('0')),
                          QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(block->data), n)
                                                  .toHex(' ')
                                                  .toUpper()));
    }
    return QStringLiteral("%1 bits can be programmed only once and can never be cleared again.\n"
                          "Writing configuration bits such as boot lock or debug disable may make the chip unreachable "
                          "by the programmer.\nContinue to operate?\n\nTo be written:\n%2")
        .arg(regType, bytes.trimmed());
}

void EditOptionBytesDlg::OnBtnApplyOTPClicked()
{
    if (m_busy)
        return;
    m_applyFailures.clear();
    int disconnect = 0;
    if (m_series == 38 && m_family->isAnyScrAreaInEffect()) {
        if (!ask(QStringLiteral("Be careful that after the OTP is applied successfully, the chip will disconnect and "
                                "enter secure access mode, continue to operate?")))
            return;
        disconnect = 1;
    }
    sendApply(3, disconnect);
}

void EditOptionBytesDlg::on_Btn_ApplyAESIV_clicked()
{
    if (m_busy)
        return;
    CommunicationParams params;
    params.setValue(QString::fromLatin1(ParamKey::OptionBytesMap), m_image);
    // Shares the counter with sendApply, because On0perationComplete treats the answers of both
    // tasks alike.
    ++m_pendingApplies;
    setBusy(true);
    if (m_service)
        m_service->requestApplyAESIV(params);
}

// Takes the reports of the service. During an apply it gathers failures until each request has its
// verdict, then shows them together, or the last message when there are none, and closes. With no
// apply pending, a late option-byte report is shown at once and other tasks close the dialog
// without a message.
void EditOptionBytesDlg::On0perationComplete(int task, int step, bool ok, QString message)
{
    Q_UNUSED(step);
    if (task == Task::ApplyOptionBytes || task == Task::ApplyAESIV) {
        if (m_pendingApplies > 0) {
            // Only an apply's own verdict counts against the requests sent; a
            // failure after it (the re-read) is still reported.
            static const char* const own[] = {
                Msg::OptionBytesSetOk, Msg::OptionBytesSetFailed, Msg::OptionBytesMapEmpty, Msg::EfuseSetOk,
                Msg::EfuseSetFailed,   Msg::EfuseMapEmpty,        Msg::OtpSetOk,            Msg::OtpSetFailed,
                Msg::OtpMapEmpty,      Msg::AesIvOk,              Msg::AesIvFailedMsg,      Msg::AesIvMapEmpty};
            // A verdict may carry its cause on the lines below.
            const QString first = message.section(QLatin1Char('\n'), 0, 0);
            // The first line must equal one of the known texts exactly. A report that is not a
            // verdict leaves the counter alone, so progress or side messages cannot end the wait
            // early.
            bool verdict = false;
            for (const char* t : own)
                verdict = verdict || first == QLatin1String(t);
            // The same failure reported twice is listed once.
            if (!ok && !m_applyFailures.contains(message))
                m_applyFailures << message;
            m_lastApplyMessage = message;
            if (verdict)
                --m_pendingApplies;
            // Further verdicts are due; the dialog stays open and busy until they arrive.
            if (m_pendingApplies > 0)
                return;
            UiPrompts::information(this, UiPrompts::tipsTitle(),
                                   m_applyFailures.isEmpty() ? m_lastApplyMessage : m_applyFailures.join('\n'));
        } else if (task == Task::ApplyOptionBytes) {
            UiPrompts::information(this, UiPrompts::tipsTitle(), message);
        }
    }
    // Also reached by the re-read that the title bar's close button starts: its completion is what
    // closes the dialog. The flag tells reject() that leaving is already decided.
    m_closing = true;
    setBusy(false);
    done(QDialog::Accepted);
}

bool EditOptionBytesDlg::leaveWhileBusy()
{
    // A request whose answer never comes must not hold the modal dialog:
    // the user may leave it; the request goes on and the page logs its end.
    if (!UiPrompts::question(this, UiPrompts::tipsTitle(),
                             QStringLiteral("The chip has not answered the request yet. Close the dialog without "
                                            "waiting for it?")))
        return false;
    m_closing = true;
    m_pendingApplies = 0;
    // A late answer must no longer reach this dialog, or it would show a message and call done() a
    // second time.
    if (m_service)
        disconnect(m_service, nullptr, this, nullptr);
    done(QDialog::Rejected);
    return true;
}

// Closing from the title bar reads the option bytes again through the service, and the dialog
// stays busy until On0perationComplete hears of it. Cancel instead reads the chip directly and
// closes right away.
void EditOptionBytesDlg::on_btnMenu_Close_clicked()
{
    if (m_busy) {
        leaveWhileBusy();
        return;
    }
    CommunicationParams params;
    params.setValue(QString::fromLatin1(ParamKey::DialogName), QString::fromLatin1(ParamValue::DialogOptionBytes));
    setBusy(true);
    if (m_service)
        m_service->requestGetOptionBytes(params);
}

// The dialog has a fixed size, so the maximize button has nothing to do; the slot is found by its
// name.
void EditOptionBytesDlg::on_btnMenu_Max_clicked() {}

void EditOptionBytesDlg::on_btnMenu_Min_clicked() { showMinimized(); }

void EditOptionBytesDlg::OnBtnCancleClicked()
{
    if (m_busy)
        return;
    // The edits live in the chip object's image: reading it again drops them.
    if (m_mcu && !m_mcu->Qz_BL_GetOptionBytes(0))
        UiPrompts::information(this, UiPrompts::tipsTitle(), QString::fromLatin1(Msg::GetOptionBytesFailed));
    m_closing = true;
    done(QDialog::Rejected);
}

// Escape and closing the window by the system arrive here, so neither can bypass the rules for
// leaving: a settled close goes through, a running request needs the user's consent, and anything
// else is treated as Cancel.
void EditOptionBytesDlg::reject()
{
    if (m_closing) {
        QDialog::reject();
        return;
    }
    if (m_busy) {
        leaveWhileBusy();
        return;
    }
    OnBtnCancleClicked();
}

// ---------------------------------------------------------------------------
// Efuse file

void EditOptionBytesDlg::on_Btn_Load_clicked()
{
    // All checks run on local data before m_efuseFile is replaced, so a load that fails leaves the
    // earlier file, the image and the tree as they were.
    if (m_busy || !m_regs || !m_image)
        return;
    const QString path = UiPrompts::openFileName(this, tr_("Select File"), QString(), QStringLiteral("BIN(*.bin)"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        UiPrompts::information(this, UiPrompts::tipsTitle(),
                               QStringLiteral("Cannot read the file %1: %2").arg(path, file.errorString()));
        return;
    }
    // The size is tested before readAll, so an oversized file is turned away without being read
    // into memory.
    if (file.size() > kMaxEfuseFile) {
        refillEfuseBlocks();
        qint64 need = 0;
        for (const MemoryBlockInfo& b : m_efuseBlocks)
            need += b.length;
        UiPrompts::information(this, UiPrompts::tipsTitle(),
                               QStringLiteral("The file %1 of %2 bytes is too large for the Efuse blocks (%3 bytes). "
                                              "Nothing was loaded.")
                                   .arg(path)
                                   .arg(file.size())
                                   .arg(need));
        return;
    }
    const QByteArray bytes = file.readAll();
    // Every Efuse block must lie within one block of the image and get its
    // whole length from the file.
    refillEfuseBlocks();
    qint64 total = 0;
    for (auto it = m_efuseBlocks.constBegin(); it != m_efuseBlocks.constEnd(); ++it) {
        const auto block = m_image->constFind(it.key());
        // Both limits matter: the buffer has a fixed size, and the block read from the chip may be
        // shorter than its description. A block missing from the image passes, since copying skips
        // it.
        if (it.value().length > quint32(kOptionBlockBytes) ||
            (block != m_image->constEnd() && it.value().length > block->length)) {
            UiPrompts::information(this, UiPrompts::tipsTitle(),
                                   QStringLiteral("The Efuse block 0x%1 is longer than its option-byte block.")
                                       .arg(it.key(), 8, 16, QLatin1Char('0')));
            return;
        }
        // A block missing from the image counts too, because the file reserves room for it. Blocks
        // of 16 and 32 bytes need 48: a file of 40 bytes is refused, one of 64 is accepted and its
        // last 16 bytes are ignored.
        total += it.value().length;
    }
    if (bytes.size() < total) {
        UiPrompts::information(this, UiPrompts::tipsTitle(),
                               QStringLiteral("The file holds %1 bytes; the Efuse data needs %2. Nothing was loaded.")
                                   .arg(bytes.size())
                                   .arg(total));
        return;
    }
    m_efuseFile = bytes;
    m_efuseLoaded = true;
    // Copies the file into the image and builds the rows anew. Option-byte edits made before
    // survive this, because treeItemChanged has already written them to the image from which the
    // model is decoded.
    buildTree();
    UiPrompts::information(this, UiPrompts::tipsTitle(), tr_("Load Bin file Succeed!"));
}

void EditOptionBytesDlg::on_Btn_Save_clicked()
{
    if (m_busy || !m_regs || !m_image)
        return;
    const QString path =
        UiPrompts::saveFileName(this, tr_("Save File"), QStringLiteral("Efuse Data"), QStringLiteral("BIN(*.bin)"));
    if (path.isEmpty())
        return;
    refillEfuseBlocks();
    // The whole content is gathered before the file is written. One block that is missing or too
    // short ends the save, since leaving it out would shift the blocks behind it when the file is
    // loaded again. Edits that have not been applied are saved too.
    QByteArray out;
    for (auto it = m_efuseBlocks.constBegin(); it != m_efuseBlocks.constEnd(); ++it) {
        const auto block = m_image->constFind(it.key());
        if (block == m_image->constEnd() || it.value().length > quint32(kOptionBlockBytes) ||
            it.value().length > block->length) {
            UiPrompts::information(this, UiPrompts::tipsTitle(),
                                   QStringLiteral("The Efuse block 0x%1 was not read; nothing was saved.")
                                       .arg(it.key(), 8, 16, QLatin1Char('0')));
            return;
        }
        out.append(reinterpret_cast<const char*>(block->data), int(it.value().length));
    }
    QString why;
    if (!writeUserFile(path, out, &why)) {
        UiPrompts::information(this, UiPrompts::tipsTitle(), QStringLiteral("Save Bin file failed!\n%1").arg(why));
        return;
    }
    UiPrompts::information(this, UiPrompts::tipsTitle(), tr_("Save Bin file Succeed!"));
}

// ---------------------------------------------------------------------------
// External storage

bool EditOptionBytesDlg::loadExternalStorageModels()
{
    QString error;
    // The detailed cause goes to the log; the constructor shows the user a general message and
    // stops building the dialog.
    const bool ok = OptionEdit::loadStorageModels(m_storagePath, &m_storage, &error);
    if (!ok)
        Log::error(QStringLiteral("External-storage models \"%1\": %2").arg(m_storagePath, error));
    return ok;
}

// Enters the values of the selected storage model as if the user had typed them, so each one
// passes the checks of treeItemChanged and updates register, image and complement.
void EditOptionBytesDlg::on_Btn_Init_clicked()
{
    if (m_busy)
        return;
    const auto model = m_storage.models.constFind(m_modelBox->currentText());
    if (model == m_storage.models.constEnd())
        return;
    for (auto it = model->constBegin(); it != model->constEnd(); ++it) {
        const QString field = it.value().first;
        const QString value = it.value().second;
        const QList<QStandardItem*> rows = rowsNamed(field);
        // The field must be found exactly once, as a name without its register could otherwise hit
        // the wrong row. A missing or repeated name ends the run; values entered before it stay.
        if (rows.size() != 1)
            return;
        QStandardItem* cell = valueCell(rows.first());
        if (!cell)
            return;
        // The text is set with the handler off and the handler is then called directly, so it runs
        // once for each value. The old text is saved first, for refuse to restore if the value is
        // turned down.
        suspendReaction();
        m_initPreviousText = cell->text();
        cell->setText(value);
        resumeReaction();
        // Set after the cell has changed and right before the call, so that treeItemChanged takes
        // both texts from the m_init members; m_editStartText would still hold the text of some
        // earlier double click.
        m_init = true;
        m_initValueText = value;
        treeItemChanged(cell);
        endInit();
    }
}
