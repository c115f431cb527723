/*
 * Reads a whole XML document in one pass, keeping just two levels of elements and tracking the
 * depth to tell them apart.
 */
#include "xml_root.h"

#include <QXmlStreamReader>

xml_root read_xml_root(QIODevice& device) {
    xml_root out;
    QXmlStreamReader xml(&device);
    xml.setNamespaceProcessing(false);  // a prefix is part of the name
    int depth = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            ++depth;
            xml_element e{xml.qualifiedName().toString(), xml.attributes(), {}};
            if (depth == 1)
                out.root = std::move(e);
            else if (depth == 2)
                out.children.push_back(std::move(e));
        } else if (xml.isEndElement()) {
            --depth;
        } else if (depth >= 2 && xml.isCharacters() && (xml.isCDATA() || !xml.isWhitespace())) {
            // Depth 2 or more means a child exists, so back() is valid; a nested element's text
            // joins that of its child.
            out.children.back().text += xml.text();
        }
    }
    // After an error the elements read so far stay in the result.
    out.parsed = !xml.hasError();
    if (!out.parsed) {
        out.error = xml.errorString();
        out.line = xml.lineNumber();
        out.column = xml.columnNumber();
    }
    return out;
}
