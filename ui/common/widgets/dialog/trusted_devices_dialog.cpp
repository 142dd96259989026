/*
 * Reads the core's trusted device records, shows them in a table with check boxes and removes the
 * ticked ones. manageTrustedDeviceDialog awaits TrustedDevice::get, puts the records and an empty
 * selection into two observable lists owned by the dialog content, and hands both to
 * trustedDevicesTable. Ticks change the selection, and a change of either list redraws the table.
 * Delete goes through a confirmation to a spawned task, which sends the ids to the core and takes
 * them off the lists once that call has returned.
 */
#include "common/widgets/dialog/trusted_devices_dialog.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/bind.hpp"
#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

const nlohmann::json& member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) throw std::runtime_error("trusted device is not a map");
  auto it = j.find(key);
  if (it == j.end()) throw std::runtime_error(std::string("trusted device without \"") + key + "\"");
  return *it;
}

QString text(const nlohmann::json& j, const char* key) {
  const auto& v = member(j, key);
  if (!v.is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
  return QString::fromStdString(v.get<std::string>());
}

}  // namespace

TrustedDevice TrustedDevice::fromJson(const nlohmann::json& j) {
  TrustedDevice d;
  const auto& hwid = member(j, "hwid");
  if (!hwid.is_array()) throw std::runtime_error("\"hwid\" is not a list");
  for (const auto& b : hwid) {
    if (!b.is_number_integer()) throw std::runtime_error("\"hwid\" holds a non-integer");
    // Unsigned values are compared as uint64_t, because one above the int64_t range would change
    // in a signed read. The signed case needs both bounds: -1 and 256 throw, 0 and 255 pass.
    if (b.is_number_unsigned() ? b.get<uint64_t>() > 255 : (b.get<int64_t>() < 0 || b.get<int64_t>() > 255))
      throw std::runtime_error("\"hwid\" holds a value outside 0 to 255");
    d.hwid.append(static_cast<char>(b.get<int>()));
  }
  const auto& time = member(j, "time");
  // is_number_integer also accepts unsigned values, so one above the int64_t maximum is refused
  // here; get<int64_t> would turn it into a negative time.
  if (!time.is_number_integer() ||
      (time.is_number_unsigned() && time.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
    throw std::runtime_error("\"time\" is not an integer");
  d.time = time.get<int64_t>();
  d.id = text(j, "id");
  d.name = text(j, "name");
  d.platform = text(j, "platform");
  return d;
}

// An element that throws ends the loop, but the records read before it stay in out and are still
// sorted and returned. If the second of three elements is bad, the result holds the first alone
// and one line is logged. Valid JSON that is not a list gives an empty result without a log line.
std::vector<TrustedDevice> parseTrustedDevices(const std::string& answer, const std::function<void(QString)>& log) {
  std::vector<TrustedDevice> out;
  if (!answer.empty()) {
    try {
      auto list = parseOutside<nlohmann::json>(answer, "trusted devices");
      if (list.is_array())
        for (const auto& e : list) out.push_back(TrustedDevice::fromJson(e));
    } catch (const std::exception& e) {
      log(QString::fromUtf8(e.what()));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.time > b.time; });
  return out;
}

QCoro::Task<std::vector<TrustedDevice>> TrustedDevice::get(InstanceContext& ctx) {
  std::string answer;
  try {
    auto pending = ctx.bind().mainGetTrustedDevices();
    answer = co_await pending;
  } catch (const Cancelled&) {
    // Cancellation is passed on to the awaiting task instead of being logged and answered with an
    // empty list.
    throw;
  } catch (const std::exception& e) {
    ctx.log().print(std::string(e.what()));
  }
  DebugLog* log = &ctx.log();
  std::vector<TrustedDevice> devices = parseTrustedDevices(answer, [log](const QString& e) { log->print(e); });
  co_return devices;
}

// The end is time plus 90 days, and what is left is rounded to whole days. With time 0 and nowMs
// 43'200'000, 7'732'800'000 ms remain: 89 days and exactly half a day, which gives "90". One
// millisecond later the result is "89".
QString TrustedDevice::daysRemaining(int64_t nowMs) const {
  // Saturating: a time from the configuration may be anything.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t end = 0;
  if (__builtin_add_overflow(time, kTrustedDeviceLifeMs, &end)) end = kMax;
  int64_t remaining = 0;
  // A subtraction overflows only when the operands differ in sign, so comparing them tells which
  // end of the range to take.
  if (__builtin_sub_overflow(end, nowMs, &remaining)) remaining = end > nowMs ? kMax : kMin;
  if (remaining < 0) return "0";
  // Whole days, a half rounded up.
  return QString::number(remaining / kDayMs + (remaining % kDayMs >= kDayMs / 2 ? 1 : 0));
}

// An id already in the list moves to the end instead of appearing twice: ticking B on [B, A] gives
// [A, B].
void TrustedDeviceSelection::tick(RxList<QByteArray>& selection, const QByteArray& hwid, bool on) {
  if (!on) {
    selection.remove(hwid);
    return;
  }
  std::vector<QByteArray> items = selection.items();
  std::erase(items, hwid);
  items.push_back(hwid);
  selection.assign(std::move(items));
}

void TrustedDeviceSelection::selectAll(RxList<QByteArray>& selection, const std::vector<TrustedDevice>& devices,
                                       bool on) {
  std::vector<QByteArray> items;
  if (on)
    for (const auto& d : devices) items.push_back(d.hwid);
  selection.assign(std::move(items));
}

// Compares counts, not ids, so it relies on the selection holding ids of the listed devices
// without repeats. The first test keeps an empty table from counting as fully selected, since 0 ==
// 0 would hold.
bool TrustedDeviceSelection::allSelected(const RxList<QByteArray>& selection,
                                         const std::vector<TrustedDevice>& devices) {
  return !selection.empty() && selection.size() == devices.size();
}

std::string trustedDevicesRemovalJson(const std::vector<QByteArray>& selection) {
  nlohmann::json list = nlohmann::json::array();
  for (const QByteArray& hwid : selection) {
    nlohmann::json bytes = nlohmann::json::array();
    // char may be signed, and byte 0xFF would then become -1 without the step through unsigned
    // char. The bytes 01 FF come out as [1,255], the form TrustedDevice::fromJson reads.
    for (char b : hwid) bytes.push_back(static_cast<int>(static_cast<unsigned char>(b)));
    list.push_back(std::move(bytes));
  }
  return list.dump();
}

// The connections use the table as their context object, so they end with it, and the lists are
// held by QPointer in case they go first. ctx is kept as a plain pointer and must outlive the
// table.
QWidget* trustedDevicesTable(InstanceContext& ctx, RxList<TrustedDevice>& devices, RxList<QByteArray>& selection) {
  auto* table = new QWidget;
  table->setObjectName("TrustedDevicesTable");
  auto* grid = new QGridLayout(table);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(16);
  auto* selectAllFlag = new Rx<bool>(false);
  selectAllFlag->setParent(table);
  QPointer<RxList<TrustedDevice>> list = &devices;
  QPointer<RxList<QByteArray>> selected = &selection;
  InstanceContext* c = &ctx;
  auto build = [table, grid, list, selected, selectAllFlag, c] {
    if (!list || !selected) return;
    // takeAt hands over the layout item but not its widget, so the two are deleted separately.
    // Hiding comes first because deleteLater leaves the old widget in place until the event loop
    // runs again.
    while (QLayoutItem* item = grid->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        w->hide();
        w->deleteLater();  // a check box may be the one whose click is running
      }
      delete item;
    }
    auto* all = new QCheckBox(table);
    all->setObjectName("SelectAll");
    all->setChecked(selectAllFlag->value());
    // clicked fires for the user's clicks and not for setChecked, so a redraw does not write back
    // into the selection.
    QObject::connect(all, &QCheckBox::clicked, table, [list, selected](bool on) {
      if (list && selected) TrustedDeviceSelection::selectAll(*selected, list->items(), on);
    });
    grid->addWidget(all, 0, 0);
    const char* headers[] = {"Platform", "ID", "Username", "Days remaining"};
    for (int i = 0; i < 4; ++i) {
      auto* h = new QLabel(c->translator().translate(headers[i]), table);
      h->setObjectName(QString("Header") + QString::number(i));
      grid->addWidget(h, 0, i + 1);
    }
    const int64_t now = c->timers().wallMs();
    int row = 1;
    for (const TrustedDevice& d : list->items()) {
      auto* box = new QCheckBox(table);
      box->setObjectName("Row" + QString::number(row - 1));
      box->setChecked(selected->contains(d.hwid));
      QObject::connect(box, &QCheckBox::clicked, table, [selected, hwid = d.hwid](bool on) {
        if (selected) TrustedDeviceSelection::tick(*selected, hwid, on);
      });
      grid->addWidget(box, row, 0);
      const QString cells[] = {d.platform, d.id, d.name, d.daysRemaining(now)};
      for (int i = 0; i < 4; ++i) grid->addWidget(new QLabel(cells[i], table), row, i + 1);
      ++row;
    }
  };
  auto follow = [list, selected, selectAllFlag] {
    if (list && selected) selectAllFlag->set(TrustedDeviceSelection::allSelected(*selected, list->items()));
  };
  // follow is connected before build: slots run in connection order, so the select-all flag is up
  // to date when build reads it for the same change.
  QObject::connect(&devices, &Notifier::changed, table, follow);
  QObject::connect(&selection, &Notifier::changed, table, follow);
  for (Notifier* n : std::initializer_list<Notifier*>{&devices, &selection, selectAllFlag})
    QObject::connect(n, &Notifier::changed, table, build);
  follow();
  build();
  return table;
}

void CommonConfirmDialog(OverlayDialogManager& dialogManager, const QString& text, std::function<void()> onConfirm) {
  InstanceContext& ctx = dialogManager.context();
  auto result = dialogManager.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* label = new QLabel;
    label->setObjectName("ConfirmText");
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft);
    QFont f = label->font();
    f.setPixelSize(15);
    label->setFont(f);
    label->setText(text);
    // Serves both the OK button and the dialog's onSubmit; an empty onConfirm is allowed.
    auto ok = [close, onConfirm] {
      close(true);
      if (onConfirm) onConfirm();
    };
    auto cancel = [close] { close(std::nullopt); };
    CustomAlertDialog::Fields fields;
    fields.content = label;
    fields.maxContentWidth = 500;
    fields.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), dialogButton(ctx, "OK", ok)};
    fields.onSubmit = ok;
    fields.onCancel = cancel;
    return new CustomAlertDialog(std::move(fields));
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

void confrimDeleteTrustedDevicesDialog(InstanceContext& ctx, RxList<TrustedDevice>& devices,
                                       RxList<QByteArray>& selection) {
  QPointer<RxList<TrustedDevice>> list = &devices;
  QPointer<RxList<QByteArray>> selected = &selection;
  InstanceContext* c = &ctx;
  auto remove = [c, list, selected] {
    if (!list || !selected || selected->empty()) return;
    // The explicit list, also when every device is selected: a blanket clear would also
    // drop devices trusted after this list was read.
    std::vector<QByteArray> ids = selected->items();
    // ids is a copy, so ticks changed while the call is running affect neither what is sent nor
    // which rows are dropped.
    spawn(
        [c, list, selected, ids]() -> QCoro::Task<> {
          auto pending = c->bind().mainRemoveTrustedDevices(trustedDevicesRemovalJson(ids));
          co_await pending;
          // The lists may have been destroyed with the dialog during the await. An exception from
          // the call also skips this part, and the table keeps its rows.
          if (!list || !selected) co_return;
          std::vector<TrustedDevice> kept;
          for (const auto& d : list->items())
            if (std::find(ids.begin(), ids.end(), d.hwid) == ids.end()) kept.push_back(d);
          list->assign(std::move(kept));
          // The selection has to go with the rows, since allSelected compares counts and ids
          // without a row would mislead it.
          selected->clear();
        },
        &c->log(), "removeTrustedDevices");
  };
  CommonConfirmDialog(dialogManagerOf(ctx), ctx.translator().translate("Confirm Delete") + "?", remove);
}

// The list is fetched before the dialog is opened, and a failed fetch opens it with an empty
// table. ctx must stay alive across the await.
QCoro::Task<> manageTrustedDeviceDialog(InstanceContext& ctx) {
  auto load = TrustedDevice::get(ctx);
  std::vector<TrustedDevice> loaded = co_await load;
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("TrustedDevicesDialog");
    // Both lists are children of content, so they are destroyed with it and the QPointers to them
    // turn null.
    auto* devices = new RxList<TrustedDevice>(std::move(loaded));
    devices->setParent(content);
    auto* selection = new RxList<QByteArray>();
    selection->setParent(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(trustedDevicesTable(ctx, *devices, *selection));
    InstanceContext* c = &ctx;
    QPointer<RxList<TrustedDevice>> list = devices;
    QPointer<RxList<QByteArray>> selected = selection;
    auto* del = dialogButton(ctx, "Delete", [c, list, selected] {
      if (list && selected && !selected->empty()) confrimDeleteTrustedDevicesDialog(*c, *list, *selected);
    });
    bind(*selection, del, [del](const RxList<QByteArray>& s) { del->setEnabled(!s.empty()); });
    auto cancel = [close] { close(std::nullopt); };
    CustomAlertDialog::Fields f;
    f.title = dialogTitle(ctx, "Manage trusted devices");
    f.content = content;
    f.maxContentWidth = 500;
    f.actions = {del, dialogButton(ctx, "Close", cancel, {.isOutline = true})};
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

}  // namespace korvane
