// velmora-screenshot: writes what the X display shows as a PNG, the whole screen or an area of it
// (a window's, say). A demo and test tool, not product.
//
//   velmora-screenshot OUTPUT.png [WIDTHxHEIGHT+X+Y]      (the display is $DISPLAY)

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: velmora-screenshot OUTPUT.png [WIDTHxHEIGHT+X+Y]\n", stderr);
    return 2;
  }
  QRect area;
  if (argc == 3) {
    int width = 0, height = 0, x = 0, y = 0, used = 0;
    const QByteArray text(argv[2]);
    if (std::sscanf(argv[2], "%dx%d+%d+%d%n", &width, &height, &x, &y, &used) != 4 || used != text.size() ||
        width <= 0 || height <= 0) {
      std::fprintf(stderr, "velmora-screenshot: not an area: %s\n", argv[2]);
      return 2;
    }
    area = QRect(x, y, width, height);
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication application(argc, argv);
  auto* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    std::fputs("velmora-screenshot: no screen\n", stderr);
    return 1;
  }
  // Read from the screen rather than from a window: an OpenGL window's own contents may not be
  // readable as the screen shows them.
  const QPixmap shot =
      area.isNull() ? screen->grabWindow(0) : screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  if (shot.isNull()) {
    std::fputs("velmora-screenshot: cannot read the screen\n", stderr);
    return 1;
  }
  if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "velmora-screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
