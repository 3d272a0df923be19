// The function table that drives the page's objects, the argument checks and
// the dispatch: every row carries the handler of its own object's kind, so
// the window that answers a call is decided by the row alone, and a deferred
// row can travel through the window's queue and be found again.
#include "ExtensionJs.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QSet>

#include <variant>

namespace {

// Which handler kind each object's rows must carry: the kind decides which
// window answers (any window, only the dialog, the main objects).
enum THandlerKind { hkWindow, hkDialog, hkMain };

THandlerKind KindOf(const TScriptHandler &Handler)
{
    if (std::holds_alternative<TWindowFunction>(Handler))
        return hkWindow;
    if (std::holds_alternative<TDialogFunction>(Handler))
        return hkDialog;
    return hkMain;
}

const void *AddressOf(const TScriptHandler &Handler)
{
    return std::visit([](auto Function) { return reinterpret_cast<const void *>(Function); }, Handler);
}

} // namespace

TEST(ScriptFunctionTable, EveryRowHasItsOwnHandlerOfItsObjectsKind)
{
    const QHash<QString, THandlerKind> kinds = {
        {"Window", hkWindow},        {"Application", hkMain}, {"Downloading", hkMain}, {"Downloaded", hkMain},
        {"Recycled", hkMain},        {"Setting", hkMain},     {"Dialog", hkDialog},
    };
    const QList<TScriptFunction> &functions = ScriptFunctions();
    ASSERT_EQ(functions.size(), 71);

    QStringList objectOrder;
    QSet<QString> callNames;
    QHash<const void *, QString> handlerOwners;
    for (const TScriptFunction &function : functions) {
        const QString name = function.CallName();
        SCOPED_TRACE(name.toStdString());
        if (objectOrder.isEmpty() || objectOrder.last() != function.Object)
            objectOrder << function.Object;
        ASSERT_TRUE(kinds.contains(function.Object));
        EXPECT_EQ(KindOf(function.Handler), kinds.value(function.Object));

        const void *handler = AddressOf(function.Handler);
        EXPECT_NE(handler, nullptr);
        // A row that borrowed another's handler (a copied line) would carry
        // out the other function.
        EXPECT_FALSE(handlerOwners.contains(handler)) << "shares its handler with "
                                                       << handlerOwners.value(handler).toStdString();
        handlerOwners.insert(handler, name);

        EXPECT_FALSE(callNames.contains(name));
        callNames.insert(name);
        EXPECT_EQ(FindScriptFunction(name), &function);
        EXPECT_EQ(FindScriptFunction(function.ClassName(), function.Name), &function);

        // A deferred call carries at most one text through the queue.
        if (function.Kind == sckDeferred) {
            EXPECT_TRUE(function.Params.isEmpty() || function.Params == QLatin1String("s")) << function.Params.toStdString();
            EXPECT_EQ(DeferredArguments(function, QStringLiteral("1,2")),
                      function.Params.isEmpty() ? QVariantList() : QVariantList{QStringLiteral("1,2")});
        }
        // An answered action is one of the main objects': only the main
        // window runs it, as every action, and its answer is a text.
        if (function.Kind == sckAnswered) {
            EXPECT_EQ(KindOf(function.Handler), hkMain);
            EXPECT_EQ(function.Result, 's');
        }
        // The dialog's answers are actions: they end its modal display after
        // the page's request has been answered.
        if (function.Object == QLatin1String("Dialog")) {
            EXPECT_EQ(function.Kind, sckAction);
        }
    }
    // Each object once, in the order the page knows them.
    EXPECT_EQ(objectOrder, (QStringList{"Window", "Application", "Downloading", "Downloaded", "Recycled", "Setting",
                                        "Dialog"}));
}

TEST(ScriptFunctionTable, NamesOutsideTheTableFindNothing)
{
    const struct
    {
        QString CallName;
        QString ClassName, FuncName;
    } cases[] = {
        {"TExtensionJsDialog.DoHelp", "TExtensionDialog", "DoHelp"},
        {"TExtensionJsDownloading.getlist", "TExtensionDownloading", "getlist"},
        {"TExtensionDownloading.GetList", "TExtensionJsDownloading", "GetList"},  // the other side's prefix
        {"Downloading.GetList", "Downloading", "GetList"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FindScriptFunction(c.CallName), nullptr) << c.CallName.toStdString();
        EXPECT_EQ(FindScriptFunction(c.ClassName, c.FuncName), nullptr) << c.ClassName.toStdString();
    }
}
