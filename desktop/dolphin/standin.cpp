// Stand-in overlay plugin for packaging work: shows no overlay.
#include <KOverlayIconPlugin>
#include <QStringList>
#include <QUrl>

class CirrovaOverlay : public KOverlayIconPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.kde.overlayicon.cirrova" FILE "standin.json")

  public:
    QStringList getOverlays(const QUrl &) override { return {}; }
};

#include "standin.moc"
