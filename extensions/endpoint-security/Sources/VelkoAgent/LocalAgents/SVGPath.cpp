#include "LocalAgents/SVGPath.hpp"

#include <locale.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

namespace velko::agent {
namespace {

bool isSeparator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isCommand(char c) {
    switch (c) {
        case 'M':
        case 'm':
        case 'L':
        case 'l':
        case 'H':
        case 'h':
        case 'V':
        case 'v':
        case 'C':
        case 'c':
        case 'S':
        case 's':
        case 'Q':
        case 'q':
        case 'T':
        case 't':
        case 'A':
        case 'a':
        case 'Z':
        case 'z': return true;
        default: return false;
    }
}

// The C locale's conversion, whatever locale the application runs under.
double toDouble(const char* text) {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return ::strtod_l(text, nullptr, c);
}

bool finite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

void SVGPath::Parser::skipSeparators() {
    while (index < bytes.size() && isSeparator(bytes[index])) ++index;
}

std::optional<double> SVGPath::Parser::number() {
    skipSeparators();
    const std::size_t p = index;
    std::size_t i = index;
    const auto at = [&](std::size_t k) { return k < bytes.size() ? bytes[k] : '\0'; };

    if (at(i) == '+' || at(i) == '-') ++i;
    bool sawDot = false;
    if (isDigit(at(i))) {
        while (isDigit(at(i))) ++i;
    } else if (at(i) == '.' && isDigit(at(i + 1))) {
        sawDot = true;
        ++i;
        while (isDigit(at(i))) ++i;
    } else {
        index = p;
        return std::nullopt;
    }
    if (!sawDot && at(i) == '.') {
        ++i;
        while (isDigit(at(i))) ++i;
    }
    if (at(i) == 'e' || at(i) == 'E') {
        std::size_t e = i + 1;
        if (at(e) == '+' || at(e) == '-') ++e;
        if (isDigit(at(e))) {
            while (isDigit(at(e))) ++e;
            i = e;
        }
    }

    // strtod reads a leading "+" and a trailing "." as the grammar does.
    std::array<char, 64> small{};
    std::string large;
    const std::size_t length = i - p;
    const char* text;
    if (length < small.size()) {
        std::copy_n(bytes.data() + p, length, small.data());
        text = small.data();
    } else {
        large.assign(bytes.substr(p, length));
        text = large.c_str();
    }
    const double value = toDouble(text);
    if (!std::isfinite(value)) {
        index = p;
        return std::nullopt;
    }
    index = i;
    return value;
}

std::optional<bool> SVGPath::Parser::flag() {
    skipSeparators();
    if (atEnd()) return std::nullopt;
    const char c = bytes[index++];
    if (c == '0') return false;
    if (c == '1') return true;
    return std::nullopt;
}

void SVGPath::Parser::clearCubic() {
    lastCubic = {};
    noLastCubic = true;
}

void SVGPath::Parser::clearQuad() {
    lastQuad = {};
    noLastQuad = true;
}

bool SVGPath::Parser::step(char command) {
    const bool relative = command >= 'a' && command <= 'z';
    const Point origin = relative ? current : Point{};
    const auto read = [&](double& out) {
        const auto value = number();
        if (value) out = *value;
        return value.has_value();
    };
    // Reads the arguments in order; false as soon as one is missing.
    const auto numbers = [&](auto&... out) { return (read(out) && ...); };
    const auto point = [&](double x, double y) { return Point{origin.x + x, origin.y + y}; };

    const auto lineTo = [&](Point to) {
        current = to;
        path.lineTo(to);
        clearCubic();
        clearQuad();
    };

    const auto cubicTo = [&](Point c1, Point c2, Point to) {
        current = to;
        path.cubicTo(c1, c2, to);
        lastCubic = c2;
        noLastCubic = false;
        clearQuad();
    };
    const auto quadTo = [&](Point c, Point to) {
        current = to;
        path.quadTo(c, to);
        lastQuad = c;
        noLastQuad = false;
        clearCubic();
    };

    switch (command) {
        case 'M':
        case 'm': {
            double x = 0, y = 0;
            if (!numbers(x, y)) return false;
            current = start = point(x, y);
            path.moveTo(current);
            clearCubic();
            clearQuad();
            return true;
        }
        case 'L':
        case 'l': {
            double x = 0, y = 0;
            if (!numbers(x, y)) return false;
            lineTo(point(x, y));
            return true;
        }
        case 'H':
        case 'h': {
            double x = 0;
            if (!numbers(x)) return false;
            lineTo(Point{origin.x + x, current.y});
            return true;
        }
        case 'V':
        case 'v': {
            double y = 0;
            if (!numbers(y)) return false;
            lineTo(Point{current.x, origin.y + y});
            return true;
        }
        case 'C':
        case 'c': {
            double x1 = 0, y1 = 0, x2 = 0, y2 = 0, x = 0, y = 0;
            if (!numbers(x1, y1, x2, y2, x, y)) return false;
            cubicTo(point(x1, y1), point(x2, y2), point(x, y));
            return true;
        }
        case 'S':
        case 's': {
            double x2 = 0, y2 = 0, x = 0, y = 0;
            if (!numbers(x2, y2, x, y)) return false;
            cubicTo(noLastCubic ? current : current * 2 - lastCubic, point(x2, y2), point(x, y));
            return true;
        }
        case 'Q':
        case 'q': {
            double x1 = 0, y1 = 0, x = 0, y = 0;
            if (!numbers(x1, y1, x, y)) return false;
            quadTo(point(x1, y1), point(x, y));
            return true;
        }
        case 'T':
        case 't': {
            double x = 0, y = 0;
            if (!numbers(x, y)) return false;
            quadTo(noLastQuad ? current : current * 2 - lastQuad, point(x, y));
            return true;
        }
        case 'A':
        case 'a': {
            double rx = 0, ry = 0, rotation = 0;
            if (!numbers(rx, ry, rotation)) return false;
            const auto large = flag();
            if (!large) return false;
            const auto sweep = flag();
            if (!sweep) return false;
            double x = 0, y = 0;
            if (!numbers(x, y)) return false;
            const Point to = point(x, y);
            arc(to, std::fabs(rx), std::fabs(ry), rotation, *large, *sweep);
            current = to;
            clearCubic();
            clearQuad();
            return true;
        }
        case 'Z':
        case 'z':
            path.closeSubpath();
            current = start;
            clearCubic();
            clearQuad();
            return true;
        default: return false;
    }
}

void SVGPath::Parser::arc(Point to, double rx, double ry, double rotation, bool large, bool sweep) {
    const double x1 = current.x, y1 = current.y, x2 = to.x, y2 = to.y;
    if (x1 == x2 && y1 == y2) return;
    if (rx == 0 || ry == 0) {
        path.lineTo(to);
        return;
    }
    constexpr double pi = std::numbers::pi;
    const double phi = rotation * pi / 180;
    const double c = std::cos(phi), s = std::sin(phi);
    const double dx = (x1 - x2) / 2, dy = (y1 - y2) / 2;
    const double x1p = c * dx + s * dy, y1p = c * dy - s * dx;

    const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
    if (lambda > 1) {
        const double k = std::sqrt(lambda);
        rx *= k;
        ry *= k;
    }
    const double d = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
    double f = d == 0 ? 0 : std::sqrt(std::max(0.0, (rx * rx * ry * ry - d) / d));
    if (large == sweep) f = -f;

    const double cxp = f * rx * y1p / ry, cyp = -f * ry * x1p / rx;
    const double cx = c * cxp - s * cyp + (x1 + x2) / 2, cy = s * cxp + c * cyp + (y1 + y2) / 2;

    const double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
    const double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
    const double theta1 = std::atan2(uy, ux);
    double delta = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    if (!sweep && delta > 0) delta -= 2 * pi;
    if (sweep && delta < 0) delta += 2 * pi;

    // Radii or coordinates so large that the squares overflow leave nothing to draw an arc
    // with; the end point is still reached.
    if (!finite({rx, ry, cx, cy, theta1, delta, c, s})) {
        path.lineTo(to);
        return;
    }
    // |delta| <= 2π, so at most four quarter turns; clamped before it becomes a count.
    const int n = static_cast<int>(std::clamp(std::ceil(std::fabs(delta) / (pi / 2)), 1.0, 4.0));
    const double step = delta / n;
    const double k = 4.0 / 3.0 * std::tan(step / 4);

    const auto ellipse = [&](double t) {
        return Point{cx + rx * c * std::cos(t) - ry * s * std::sin(t),
                     cy + rx * s * std::cos(t) + ry * c * std::sin(t)};
    };
    const auto derivative = [&](double t) {
        return Point{-rx * c * std::sin(t) - ry * s * std::cos(t), -rx * s * std::sin(t) + ry * c * std::cos(t)};
    };
    for (int i = 0; i < n; ++i) {
        const double ta = theta1 + i * step, tb = ta + step;
        const Point end = i == n - 1 ? to : ellipse(tb);
        const Point control1 = ellipse(ta) + derivative(ta) * k;
        const Point control2 = end - derivative(tb) * k;
        path.cubicTo(control1, control2, end);
    }
}

SVGPath::Path SVGPath::parse(std::string_view data) {
    Parser parser(data);
    std::optional<char> pending;
    for (;;) {
        parser.skipSeparators();
        if (parser.atEnd()) break;
        const char next = parser.bytes[parser.index];
        if (isCommand(next)) {
            ++parser.index;
            pending = next;
        } else if (!pending) {
            break;
        }
        const std::size_t before = parser.index;
        if (!parser.step(*pending)) break;
        const bool consumed = parser.index != before;
        if (*pending == 'Z' || *pending == 'z') {
            pending.reset();
        } else if (!consumed) {
            break;
        } else if (*pending == 'M') {
            pending = 'L';
        } else if (*pending == 'm') {
            pending = 'l';
        }
    }
    return std::move(parser.path);
}

}  // namespace velko::agent
