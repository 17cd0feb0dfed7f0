// velmora-screenshot: writes what the X display shows as a PNG. A demo and test tool, not product.
//
//   velmora-screenshot OUTPUT.png      (the display is $DISPLAY)

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: velmora-screenshot OUTPUT.png\n", stderr);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication application(argc, argv);
  auto* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    std::fputs("velmora-screenshot: no screen\n", stderr);
    return 1;
  }
  if (!screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "velmora-screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
