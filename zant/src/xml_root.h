// The small XML files of the program (zant.xml, the lists of added content): the root element and
// its child elements, read whole through Qt Core's stream reader, so that the unattended run needs
// no XML library of its own.
#pragma once
#include <QIODevice>
#include <QString>
#include <QXmlStreamAttributes>

#include <vector>

struct xml_element {
    QString name;
    QXmlStreamAttributes attributes;
    QString text;  // of a child: its text and that of all below it, runs of white space alone left out
};

struct xml_root {
    bool parsed = false;  // false: no XML, or damaged; error, line and column then say what and where
    QString error;
    qint64 line = 0;
    qint64 column = 0;
    xml_element root;                   // its name is empty when the document has no element
    std::vector<xml_element> children;  // the root's child elements, in order
};

xml_root read_xml_root(QIODevice& device);
