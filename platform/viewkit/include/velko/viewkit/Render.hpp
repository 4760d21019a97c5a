#pragma once
// Offscreen rendering for view tests (QT_QPA_PLATFORM=offscreen): a widget laid out at its own
// size and painted into an image, PNGs written where a person can open them, the texts a widget
// shows with their visibility, and an image comparison with a tolerance.
//
//   QImage img = viewkit::render::grab(popover);          // 2× pixels, like a retina screen
//   viewkit::render::savePng(img, "popover-protected");    // -> $VELKO_VIEW_ARTIFACTS/popover-protected.png
//   auto shown = viewkit::render::visibleTexts(popover);   // every TextView / QLabel shown
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

namespace velko::viewkit::render {

// Activates the widget's layout, sizes it to its size hint when it has no size yet (its height
// following its width when it holds wrapping text), and paints it
// (and its children that are not hidden) into a transparent image.
QImage grab(QWidget& widget, double devicePixelRatio = 2.0);
// Folder for images written by tests: $VELKO_VIEW_ARTIFACTS, else "view-artifacts" under the
// working directory; created when missing.
QString artifactDir();
// Writes <artifactDir>/<name>.png; returns the path, empty on failure.
QString savePng(const QImage& image, const QString& name);

struct TextItem {
    QString text;    // the text as given to the view
    bool visible;    // shown when the root is shown
    QRect geometry;  // in the root's coordinates
};
// Every TextView and QLabel below root, in tree order.
std::vector<TextItem> texts(QWidget& root);
QStringList visibleTexts(QWidget& root);

// Mean absolute difference of the two images' premultiplied ARGB channels, 0 (equal) to 1;
// images of different sizes give 1.
double difference(const QImage& a, const QImage& b);

}  // namespace velko::viewkit::render
