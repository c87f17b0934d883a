// libFuzzer target for the settings document's readers: any bytes as the file,
// read by the address tree load and by the options load. Neither may crash, hang
// or throw; both end quietly on what they cannot read.
#include "addressbook/AddressTree.h"
#include "document/OptionsStore.h"
#include "document/SettingsDocument.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace kelvaro;

namespace {

struct TWorld {
    TWorld()
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "fuzz_settings_load";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        dir = new QTemporaryDir;
        path = dir->filePath(QStringLiteral("kelvaro.XML"));
        SetSettingsPathOverride(path);
        options = new TOptionsStore;
        tree = new QTreeWidget;
    }
    QApplication* app;
    QTemporaryDir* dir;
    QString path;
    TOptionsStore* options;
    QTreeWidget* tree;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TWorld world;
    {
        QFile file(world.path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    TSettingsDocument doc;
    LoadAddressTree(world.tree, doc);  // leaves the document closed
    world.options->Load(doc);
    return 0;
}
