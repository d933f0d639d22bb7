// Build-time helper: turns one rendered PNG of the icon into the pixels the
// window icon is made of, 32-bit ARGB in the machine's byte order, row after
// row, so the program shows its icon without decoding an image at start-up.
//   usage: tolvane_iconpixels icon.png icon.argb32

#include <QFile>
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s icon.png icon.argb32\n", argv[0]);
        return 2;
    }
    const QImage image = QImage(QString::fromLocal8Bit(argv[1]), "png").convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) {
        std::fprintf(stderr, "%s: cannot read %s as PNG\n", argv[0], argv[1]);
        return 1;
    }
    QFile out(QString::fromLocal8Bit(argv[2]));
    const auto *pixels = reinterpret_cast<const char *>(image.constBits());
    const bool written = out.open(QIODevice::WriteOnly) && out.write(pixels, image.sizeInBytes()) == image.sizeInBytes()
        && out.flush();
    if (!written) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
