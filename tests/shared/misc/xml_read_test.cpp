// The shared XML read: a document that declares entities is read without
// expanding them (in element text or attribute values, however nested), and
// nothing outside the document (an external entity, DTD or XInclude) is
// pulled in. The ConsumerTrees.xml reader goes through it.
#include "shared/misc/xml_read.h"

#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "shared/rt/hash.h"
#include "shared/tree2/consumertrees_xml.h"
#include "tests/support/entity_bomb.h"

namespace {

// A deleter, so each Doc frees its document when the test leaves scope, including through a failed
// ASSERT.
struct DocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// xmlNodeGetContent joins the text of the node and all its descendants into a fresh string; a null
// result reads as empty.
std::string text(xmlNodePtr node) {
    xmlChar *c = xmlNodeGetContent(node);
    std::string out = c ? reinterpret_cast<const char *>(c) : "";
    xmlFree(c);
    return out;
}

// A missing attribute reads as empty.
std::string attr(xmlNodePtr node, const char *name) {
    xmlChar *c = xmlGetProp(node, BAD_CAST name);
    std::string out = c ? reinterpret_cast<const char *>(c) : "";
    xmlFree(c);
    return out;
}

TEST(XmlRead, EntitiesAreNeitherExpandedNorFetched) {
    char tmpl[] = "/tmp/xmlreadXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string secret = dir + "/secret";
    // A file with known text, and an external DTD that declares an entity holding the same text.
    // If either were read, "SECRET" would appear in the parsed result.
    std::ofstream(secret) << "SECRET";
    std::ofstream(dir + "/ext.dtd") << "<!ENTITY fromdtd \"SECRET\">";
    struct Case {
        const char *what;
        std::string doc;
    };
    const Case cases[] = {
        {"internal entity in text and attribute",
         "<!DOCTYPE r [<!ENTITY e \"SECRET\">]><r a=\"1&e;2\"><c>1&e;2</c></r>"},
        {"nested entities",
         "<!DOCTYPE r [<!ENTITY e \"SECRET\"><!ENTITY f \"&e;&e;\">]>"
         "<r a=\"1&f;2\"><c>1&f;2</c></r>"},
        {"external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret +
                                "\">]><r a=\"12\"><c>1&e;2</c></r>"},
        {"external DTD", "<!DOCTYPE r SYSTEM \"file://" + dir +
                             "/ext.dtd\"><r a=\"12\"><c>1&fromdtd;2</c></r>"},
        {"XInclude", "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\" a=\"12\"><c>1<xi:include "
                     "href=\"file://" + secret + "\" parse=\"text\"/>2</c></r>"},
    };
    // Every option a reader might ask for that would pull text in is dropped.
    const int asked = XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_XINCLUDE |
                      XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/doc.xml";
        std::ofstream(path) << c.doc;
        // The memory and the file entry points are both checked with the same options.
        for (int fromFile = 0; fromFile < 2; fromFile++) {
            Doc doc(fromFile ? zorXmlReadFile(path.c_str(), asked)
                             : zorXmlReadMemory(c.doc.data(), static_cast<int>(c.doc.size()),
                                                nullptr, asked));
            ASSERT_NE(doc, nullptr);
            xmlNodePtr root = xmlDocGetRootElement(doc.get());
            EXPECT_EQ(text(root).find("SECRET"), std::string::npos);
            // Each case puts "1", then a reference or include, then "2". Reading "12" shows the
            // reference was dropped and the text around it kept.
            EXPECT_EQ(attr(root, "a"), "12");
            // In every case the first child of the root is the c element.
            EXPECT_EQ(text(root->children), "12");
        }
    }
    // Removes the temporary directory and its files through the shell.
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(XmlRead, ABombIsReadAsTheTextAroundItsReferences) {
    const std::string doc =
        entityBombDoctype("r") + "<r a=\"" + entityBombRefs() + "\">[" + entityBombRefs() + "]</r>";
    // The document itself stays under 1 MiB (1u << 20 bytes).
    ASSERT_LT(doc.size(), 1u << 20);
    // No options are asked for here, so this checks the reader's default handling.
    Doc d(zorXmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, 0));
    ASSERT_NE(d, nullptr);
    xmlNodePtr root = xmlDocGetRootElement(d.get());
    // Only the brackets remain, so the references add nothing to either the text or the attribute.
    EXPECT_EQ(text(root), "[]");
    EXPECT_EQ(attr(root, "a"), "");
}

// The ConsumerTrees.xml reader (administrators, hierarchy, plans) on a bomb.
TEST(XmlRead, TheConsumerTreesReaderDoesNotExpandABomb) {
    char tmpl[] = "/tmp/xmlreadXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string path = dir + "/ConsumerTrees.xml";
    std::ofstream(path) << entityBombDoctype("DistributionPolicyConfiguration")
                        << "<DistributionPolicyConfiguration><Version>1.2</Version>"
                           "<ClusterAdmin>Admin"
                        << entityBombRefs()
                        << "</ClusterAdmin><ConsumerHierarchy><Consumer ConsumerName=\"a"
                        << entityBombRefs()
                        << "\"/></ConsumerHierarchy></DistributionPolicyConfiguration>\n";
    hashtab_t *admins = xml_makeclusteradmins(path.c_str(), nullptr);
    ASSERT_NE(admins, nullptr);
    // The administrator written as "Admin" followed by references is found under exactly "Admin",
    // so the references added no text.
    EXPECT_NE(hashlookup(admins, "Admin"), nullptr);
    hashfree(admins, nullptr);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
