#pragma once
// A small parser of SVG path data (the "d" attribute) into a vector path, with elliptical arcs
// turned into cubic Bézier curves. It never fails: it returns what it could read, and stops at
// the first byte it cannot use.
#include "velko/platform/Graphics.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace velko::agent {

struct SVGPath {
    using Path = platform::graphics::Path;
    using Point = platform::graphics::Point;

    static Path parse(std::string_view data);

    // The state of one parse over the raw UTF-8 bytes.
    struct Parser {
        explicit Parser(std::string_view data) : bytes(data) {}

        std::string_view bytes;
        std::size_t index = 0;
        Path path;
        Point current;
        Point start;
        Point lastCubic;
        bool noLastCubic = true;
        Point lastQuad;
        bool noLastQuad = true;

        bool atEnd() const { return index >= bytes.size(); }
        // Skips tab, line feed, carriage return, space and comma.
        void skipSeparators();
        // A decimal number with optional sign, fraction and exponent; nothing (and nothing
        // consumed) when none starts here. A number too large for a double counts as none.
        std::optional<double> number();
        // One byte "0" or "1"; any other byte is consumed and gives nothing.
        std::optional<bool> flag();
        // Runs one command (M L H V C S Q T A Z in either case) with its arguments; false when
        // the command is unknown or an argument is missing or malformed (nothing is drawn then).
        bool step(char command);
        // Appends an elliptical arc from the current point as cubic curves (at most four).
        void arc(Point to, double rx, double ry, double rotation, bool large, bool sweep);

    private:
        void clearCubic();
        void clearQuad();
    };
};

}  // namespace velko::agent
