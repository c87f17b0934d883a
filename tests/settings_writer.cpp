// Writes two settings documents (read from two files) in turn to one path, without end, until killed.
#include "platform/XmlDocument.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    QByteArray documents[2];
    for (int i = 0; i < 2; ++i) {
        QFile file(QString::fromLocal8Bit(argv[2 + i]));
        if (!file.open(QIODevice::ReadOnly))
            return 2;
        documents[i] = file.readAll();
    }
    std::puts("ready");
    std::fflush(stdout);
    for (unsigned i = 0;; ++i)
        kelvaro::TXMLDocument::WriteFileAtomically(path, documents[i % 2]);
}
