// Finds an overlay plugin as KIO does (KPluginMetaData::findPlugins in the
// namespace kf6/overlayicon, kf5/... on KF5, over Qt's own plugin paths:
// what Dolphin loads, with nothing of QT_PLUGIN_PATH), loads it with
// QPluginLoader and checks it is a KOverlayIconPlugin.
//
// Usage: find-overlay-plugin PLUGIN_ID
// Prints the file it loaded and exits 0; otherwise says what it found and
// exits 1 (2 on a usage error).

#include <KPluginMetaData>
#include <QCoreApplication>
#include <QPluginLoader>
#include <QString>

#include <iostream>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: find-overlay-plugin PLUGIN_ID\n";
        return 2;
    }
#if QT_VERSION_MAJOR >= 6
    const QString ns = QStringLiteral("kf6/overlayicon");
#else
    const QString ns = QStringLiteral("kf5/overlayicon");
#endif
    const QString id = QString::fromLocal8Bit(argv[1]);
    std::cout << "Qt's plugin paths: "
              << QCoreApplication::libraryPaths().join(QStringLiteral(":")).toStdString() << "\n";
    for (const KPluginMetaData &data : KPluginMetaData::findPlugins(ns)) {
        std::cout << "in " << ns.toStdString() << ": " << data.pluginId().toStdString() << " ("
                  << data.fileName().toStdString() << ")\n";
        if (data.pluginId() != id) continue;
        QPluginLoader loader(data.fileName());
        QObject *plugin = loader.instance();
        if (!plugin) {
            std::cerr << "cannot load " << data.fileName().toStdString() << ": "
                      << loader.errorString().toStdString() << "\n";
            return 1;
        }
        if (!plugin->inherits("KOverlayIconPlugin")) {
            std::cerr << data.fileName().toStdString() << " is no KOverlayIconPlugin\n";
            return 1;
        }
        std::cout << "loaded " << data.fileName().toStdString() << "\n";
        return 0;
    }
    std::cerr << "no plugin " << id.toStdString() << " in " << ns.toStdString() << "\n";
    return 1;
}
