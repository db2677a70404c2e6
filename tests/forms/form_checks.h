#pragma once
// Helpers shared by the form suites: property tables checked through the meta-object system,
// layout contents checked item by item, and a translator that records every lookup.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBoxLayout>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextEdit>
#include <QCoreApplication>
#include <QLayout>
#include <QMetaProperty>
#include <QSpacerItem>
#include <QString>
#include <QTranslator>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace formtest {

/// One expected property value of a named child (or of the host when `object` is empty).
struct PropCase {
  const char* object;
  const char* property;
  QVariant expected;
};

/// Expected class and Qt parent of a named child.
struct ClassCase {
  const char* object;
  const char* className;
  const char* parent;  // object name of the Qt parent; "" for the host
};

/// Expected contents of a box layout: the object names of its items in order ("" for a spacer,
/// a layout's name for a nested layout), the stretch factor of each item, its spacing and margins.
struct LayoutCase {
  const char* layout;
  std::vector<const char*> items;
  std::vector<int> stretch;
  int spacing;  // -1: the style's default (not set)
  QMargins margins;
  bool marginsSet;
};

inline QObject* find(QWidget* host, const char* name) {
  if (!name || !*name) return host;
  return host->findChild<QObject*>(QString::fromLatin1(name));
}

inline void checkClasses(QWidget* host, const std::vector<ClassCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    QObject* o = find(host, c.object);
    ASSERT_NE(o, nullptr) << "missing child " << c.object;
    EXPECT_STREQ(o->metaObject()->className(), c.className);
    QObject* expectedParent = find(host, c.parent);
    EXPECT_EQ(o->parent(), expectedParent)
        << "parent is " << (o->parent() ? o->parent()->objectName().toStdString() : "none");
  }
}

inline void checkProps(QWidget* host, const std::vector<PropCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.object) + "." + c.property);
    QObject* o = find(host, c.object);
    ASSERT_NE(o, nullptr) << "missing child " << c.object;
    const int idx = o->metaObject()->indexOfProperty(c.property);
    ASSERT_GE(idx, 0) << "no property " << c.property;
    const QMetaProperty mp = o->metaObject()->property(idx);
    const QVariant actual = mp.read(o);
    if (mp.isEnumType()) {
      EXPECT_EQ(actual.toInt(), c.expected.toInt());
    } else if (c.expected.metaType().id() == QMetaType::Double) {
      EXPECT_DOUBLE_EQ(actual.toDouble(), c.expected.toDouble());
    } else {
      EXPECT_EQ(actual, c.expected) << "actual " << actual.toString().toStdString();
    }
  }
}

inline std::string itemName(QLayoutItem* item) {
  if (item->widget()) return item->widget()->objectName().toStdString();
  if (item->layout()) return item->layout()->objectName().toStdString();
  return {};  // spacer
}

inline void checkLayouts(QWidget* host, const std::vector<LayoutCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    auto* box = host->findChild<QBoxLayout*>(QString::fromLatin1(c.layout));
    ASSERT_NE(box, nullptr) << "missing layout " << c.layout;
    ASSERT_EQ(box->count(), static_cast<int>(c.items.size()));
    for (int i = 0; i < box->count(); ++i) {
      QLayoutItem* item = box->itemAt(i);
      EXPECT_EQ(itemName(item), std::string(c.items[i])) << "item " << i;
      if (!*c.items[i]) {
        EXPECT_NE(item->spacerItem(), nullptr) << "item " << i;
      }
      const int want = i < static_cast<int>(c.stretch.size()) ? c.stretch[i] : 0;
      EXPECT_EQ(box->stretch(i), want) << "stretch of item " << i;
    }
    if (c.spacing >= 0) {
      EXPECT_EQ(box->spacing(), c.spacing);
    }
    if (c.marginsSet) {
      EXPECT_EQ(box->contentsMargins(), c.margins);
    }
  }
}

/// Records (context, source text, has disambiguation) of every lookup that reaches it; returns
/// the source upper-cased when `upper` is set, otherwise "no translation".
class RecordingTranslator : public QTranslator {
 public:
  struct Call {
    QString context;
    QString source;
    bool disambiguation;
  };
  mutable std::vector<Call> calls;
  bool upper = false;

  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* disambiguation,
                    int) const override {
    calls.push_back({QString::fromUtf8(context), QString::fromUtf8(sourceText),
                     disambiguation != nullptr});
    return upper ? QString::fromUtf8(sourceText).toUpper() : QString();
  }
};

/// Installs a translator for the lifetime of the guard.
class ScopedTranslator {
 public:
  explicit ScopedTranslator(RecordingTranslator& t) : t_(t) {
    QCoreApplication::installTranslator(&t_);
  }
  ~ScopedTranslator() { QCoreApplication::removeTranslator(&t_); }

 private:
  RecordingTranslator& t_;
};

/// A form applied to a fresh host, seen through type-erased calls so that one table can hold
/// all forms.
struct AppliedForm {
  std::unique_ptr<QWidget> host;
  std::shared_ptr<void> ui;
  std::function<void()> retranslate;
};

struct FormCase {
  const char* label;     // test name
  const char* formName;  // default object name and translation context
  QSize size;
  QString windowTitle;
  std::function<AppliedForm(const QString& hostName)> apply;
  std::vector<QString> translated;  // source texts of retranslateUi, in call order
  std::vector<QString> resetByRetranslate = {};  // objects whose content retranslateUi rewrites
};

inline void PrintTo(const FormCase& c, std::ostream* os) { *os << c.label; }

template <class Ui, class Host>
std::function<AppliedForm(const QString&)> applier() {
  return [](const QString& hostName) {
    AppliedForm f;
    auto host = std::make_unique<Host>();
    if (!hostName.isEmpty()) host->setObjectName(hostName);
    auto ui = std::make_shared<Ui>();
    ui->setupUi(host.get());
    Host* raw = host.get();
    f.retranslate = [ui, raw] { ui->retranslateUi(raw); };
    f.ui = ui;
    f.host = std::move(host);
    return f;
  };
}

/// Every readable property of the host and its descendants whose value is a plain value (bool,
/// number, text, size, margins, enum), keyed "object.property"; objects named in `skip` are left
/// out.
inline std::map<std::string, std::string> snapshot(QWidget* host,
                                                   const std::vector<QString>& skip = {}) {
  std::map<std::string, std::string> out;
  QList<QObject*> objects = host->findChildren<QObject*>();
  objects.prepend(host);
  for (QObject* o : objects) {
    // Only the form's own objects: Qt's internal children (spin-box editors, tab-bar scroll
    // buttons) follow layout and focus, not the form.
    const QString name = o->objectName();
    if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) ||
        name.startsWith(QLatin1String("Scroll")))
      continue;
    if (std::find(skip.begin(), skip.end(), o->objectName()) != skip.end()) continue;
    const QMetaObject* mo = o->metaObject();
    for (int i = 0; i < mo->propertyCount(); ++i) {
      const QMetaProperty mp = mo->property(i);
      if (!mp.isReadable()) continue;
      const QVariant v = mp.read(o);
      std::string text;
      if (mp.isEnumType() || mp.isFlagType()) {
        text = std::to_string(v.toInt());
      } else {
        switch (v.metaType().id()) {
          case QMetaType::Bool:
          case QMetaType::Int:
          case QMetaType::UInt:
          case QMetaType::Double:
          case QMetaType::QString:
            text = v.toString().toStdString();
            break;
          case QMetaType::QSize: {
            const QSize sz = v.toSize();
            text = std::to_string(sz.width()) + "x" + std::to_string(sz.height());
            break;
          }
          default:
            continue;
        }
      }
      out[o->objectName().toStdString() + "." + mp.name()] = text;
    }
  }
  return out;
}

/// Changes what a user or the owning window changes on a form: spin-box ranges and values, check
/// states, combo items and edit texts, line-edit and editor contents, current tab or page.
inline void touchInputs(QWidget* host) {
  for (auto* sb : host->findChildren<QSpinBox*>()) {
    sb->setRange(sb->minimum() - 1, sb->maximum() + 7);
    sb->setValue(sb->minimum() + 2);
  }
  for (auto* sb : host->findChildren<QDoubleSpinBox*>()) {
    sb->setRange(sb->minimum() - 1.0, sb->maximum() + 7.0);
    sb->setValue(sb->minimum() + 0.5);
  }
  for (auto* b : host->findChildren<QAbstractButton*>())
    if (b->isCheckable()) b->setChecked(!b->isChecked());
  for (auto* cb : host->findChildren<QComboBox*>()) {
    cb->addItem(QStringLiteral("extra"));
    cb->setCurrentIndex(cb->count() - 1);
    if (cb->isEditable()) cb->setEditText(QStringLiteral("typed name"));
  }
  for (auto* le : host->findChildren<QLineEdit*>()) {
    if (le->parent() && qobject_cast<QComboBox*>(le->parent())) continue;
    le->setText(QStringLiteral("typed"));
  }
  for (auto* te : host->findChildren<QTextEdit*>()) te->setPlainText(QStringLiteral("typed"));
  for (auto* te : host->findChildren<QPlainTextEdit*>()) te->setPlainText(QStringLiteral("typed"));
  for (auto* tw : host->findChildren<QTabWidget*>()) tw->setCurrentIndex(tw->count() - 1);
  for (auto* sw : host->findChildren<QStackedWidget*>())
    if (!sw->objectName().startsWith(QLatin1String("qt_"))) sw->setCurrentIndex(sw->count() - 1);
}

/// Runs the checks that every form shares: default and kept object names, design size, window
/// title, and retranslateUi's lookups (fixed context, no disambiguation, creation order, empty
/// texts not looked up), also for a host that carries a name of its own.
inline void checkCommon(const FormCase& fc) {
  SCOPED_TRACE(fc.formName);
  {
    AppliedForm f = fc.apply(QString());
    EXPECT_EQ(f.host->objectName(), QString::fromLatin1(fc.formName));
    EXPECT_EQ(f.host->size(), fc.size);
    EXPECT_EQ(f.host->windowTitle(), fc.windowTitle);
  }
  AppliedForm f = fc.apply(QStringLiteral("myHost"));
  EXPECT_EQ(f.host->objectName(), QStringLiteral("myHost"));

  RecordingTranslator tr;
  ScopedTranslator guard(tr);
  tr.calls.clear();
  f.retranslate();
  std::vector<std::string> sources, expected;
  for (const auto& c : tr.calls) {
    EXPECT_EQ(c.context.toStdString(), fc.formName) << c.source.toStdString();
    EXPECT_FALSE(c.disambiguation) << c.source.toStdString();
    EXPECT_FALSE(c.source.isEmpty()) << "an empty text went through translation";
    sources.push_back(c.source.toStdString());
  }
  for (const auto& t : fc.translated) expected.push_back(t.toStdString());
  EXPECT_EQ(sources, expected);
}

/// The texts a user sees on a form, keyed "object.what": window title, tooltips, texts of labels,
/// buttons and line edits, group-box titles, combo items and tab texts.
inline std::map<std::string, QString> visibleTexts(QWidget* host) {
  std::map<std::string, QString> out;
  QList<QWidget*> widgets = host->findChildren<QWidget*>();
  widgets.prepend(host);
  out["host.windowTitle"] = host->windowTitle();
  for (QWidget* w : widgets) {
    const QString name = w->objectName();
    if (name.isEmpty() || name.startsWith(QLatin1String("qt_"))) continue;
    const std::string key = name.toStdString();
    if (!w->toolTip().isEmpty()) out[key + ".toolTip"] = w->toolTip();
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
    if (!text.isEmpty()) out[key + ".text"] = text;
    if (auto* c = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < c->count(); ++i) out[key + ".item" + std::to_string(i)] = c->itemText(i);
    if (auto* t = qobject_cast<QTabWidget*>(w))
      for (int i = 0; i < t->count(); ++i) out[key + ".tab" + std::to_string(i)] = t->tabText(i);
  }
  return out;
}

/// A second retranslateUi after the inputs were changed leaves every value, range, check state,
/// item count and page as it was (objects whose content retranslateUi rewrites are left out);
/// with an upper-casing translator installed, it re-applies every text the user sees.
inline void checkRetranslateKeepsState(const FormCase& fc) {
  SCOPED_TRACE(fc.formName);
  AppliedForm f = fc.apply(QString());
  touchInputs(f.host.get());
  const auto before = snapshot(f.host.get(), fc.resetByRetranslate);
  f.retranslate();
  const auto after = snapshot(f.host.get(), fc.resetByRetranslate);
  for (const auto& [key, value] : before) {
    auto it = after.find(key);
    ASSERT_NE(it, after.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }

  // On a fresh form every visible text comes from retranslateUi: with an upper-casing
  // translator each one is replaced by its upper-case form.
  AppliedForm g = fc.apply(QString());
  const auto texts = visibleTexts(g.host.get());
  RecordingTranslator tr;
  tr.upper = true;
  ScopedTranslator guard(tr);
  tr.calls.clear();  // installing a translator makes the application look up its own texts
  g.retranslate();
  EXPECT_EQ(g.host->windowTitle(), fc.windowTitle.toUpper());
  EXPECT_EQ(tr.calls.size(), fc.translated.size());
  const auto upper = visibleTexts(g.host.get());
  ASSERT_EQ(upper.size(), texts.size());
  for (const auto& [key, value] : texts) EXPECT_EQ(upper.at(key), value.toUpper()) << key;
}

}  // namespace formtest
