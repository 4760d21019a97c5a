#include <velko/viewkit/Render.hpp>
#include <velko/viewkit/Widgets.hpp>

#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QPainter>

#include <cmath>
#include <cstdlib>

namespace velko::viewkit::render {

QImage grab(QWidget& widget, double devicePixelRatio) {
    widget.ensurePolished();
    if (auto* layout = widget.layout()) layout->activate();
    if (!widget.testAttribute(Qt::WA_Resized)) widget.resize(widget.sizeHint().expandedTo(widget.minimumSizeHint()));
    // Text that wraps makes the height follow the width, as a window's would.
    if (widget.hasHeightForWidth()) {
        const int h = widget.heightForWidth(widget.width());
        if (h > 0 && h != widget.height()) widget.resize(widget.width(), h);
    }
    if (auto* layout = widget.layout()) layout->activate();
    const QSize px(static_cast<int>(std::ceil(widget.width() * devicePixelRatio)),
                   static_cast<int>(std::ceil(widget.height() * devicePixelRatio)));
    QImage image(px.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    return image;
}

QString artifactDir() {
    QString dir = QString::fromLocal8Bit(qgetenv("VELKO_VIEW_ARTIFACTS"));
    if (dir.isEmpty()) dir = QDir::current().filePath(QStringLiteral("view-artifacts"));
    QDir().mkpath(dir);
    return dir;
}

QString savePng(const QImage& image, const QString& name) {
    const QString path = QDir(artifactDir()).filePath(name + QStringLiteral(".png"));
    return image.save(path, "PNG") ? path : QString();
}

std::vector<TextItem> texts(QWidget& root) {
    std::vector<TextItem> out;
    const auto children = root.findChildren<QWidget*>();
    for (QWidget* w : children) {
        QString text;
        if (auto* tv = qobject_cast<TextView*>(w))
            text = tv->text();
        else if (auto* label = qobject_cast<QLabel*>(w))
            text = label->text();
        else
            continue;
        const bool visible = w->isVisibleTo(&root) && w->width() > 0 && w->height() > 0;
        out.push_back({text, visible, QRect(w->mapTo(&root, QPoint(0, 0)), w->size())});
    }
    return out;
}

QStringList visibleTexts(QWidget& root) {
    QStringList out;
    for (const auto& item : texts(root))
        if (item.visible) out << item.text;
    return out;
}

double difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 1.0;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            sum += std::abs(qAlpha(p[col]) - qAlpha(q[col])) + std::abs(qRed(p[col]) - qRed(q[col])) +
                   std::abs(qGreen(p[col]) - qGreen(q[col])) + std::abs(qBlue(p[col]) - qBlue(q[col]));
        }
    }
    const double count = 4.0 * x.width() * x.height();
    return count > 0 ? sum / (255.0 * count) : 0.0;
}

}  // namespace velko::viewkit::render
