// The one way the daemons (and the security plug-ins, which include it
// without linking the shared library) read an XML document: no network, no
// DTD loading or validation, no XInclude, no entity substitution, and no
// entity reference left in the tree. A document that declares an entity is
// read as if every reference to it were absent, so a small file cannot grow
// into gigabytes when a node's text is taken (xmlNodeGetContent and
// xmlGetProp expand the references they meet).
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

// The options of a read: what the caller asks for, less everything that
// pulls in or expands outside text.
inline int zorXmlReadOptions(int wanted) {
    const int refused = XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR |
                        XML_PARSE_DTDVALID | XML_PARSE_XINCLUDE | XML_PARSE_HUGE;
    return (wanted & ~refused) | XML_PARSE_NONET | XML_PARSE_NOXINCNODE;
}

// Drops the entity references under `node` (element content and attribute
// values alike).
inline void zorXmlDropEntityRefs(xmlNodePtr node) {
    for (xmlNodePtr n = node; n;) {
        xmlNodePtr next = n->next;
        if (n->type == XML_ENTITY_REF_NODE) {
            xmlUnlinkNode(n);
            xmlFreeNode(n);
        } else if (n->type == XML_ELEMENT_NODE) {
            for (xmlAttrPtr a = n->properties; a; a = a->next)
                zorXmlDropEntityRefs(a->children);
            zorXmlDropEntityRefs(n->children);
        }
        n = next;
    }
}

// A parsed document made safe to read, or null.
inline xmlDocPtr zorXmlCleaned(xmlDocPtr doc) {
    if (doc) zorXmlDropEntityRefs(doc->children);
    return doc;
}

inline xmlDocPtr zorXmlReadMemory(const char *buffer, int size, const char *url, int options) {
    return zorXmlCleaned(xmlReadMemory(buffer, size, url, nullptr, zorXmlReadOptions(options)));
}

inline xmlDocPtr zorXmlReadFile(const char *path, int options) {
    return zorXmlCleaned(xmlReadFile(path, nullptr, zorXmlReadOptions(options)));
}

inline xmlDocPtr zorXmlCtxtReadMemory(xmlParserCtxtPtr ctxt, const char *buffer, int size,
                                      const char *url, int options) {
    return zorXmlCleaned(
        xmlCtxtReadMemory(ctxt, buffer, size, url, nullptr, zorXmlReadOptions(options)));
}

inline xmlDocPtr zorXmlCtxtReadFile(xmlParserCtxtPtr ctxt, const char *path, int options) {
    return zorXmlCleaned(xmlCtxtReadFile(ctxt, path, nullptr, zorXmlReadOptions(options)));
}
