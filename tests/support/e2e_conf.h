// Configuration files that end-to-end tests start the daemon with.
#pragma once

#include <string>
#include <vector>

// One resource group, G1, of every host.
inline constexpr char kOneGroupConf[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ResourceGroupConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
    "  <Version>1.2</Version>\n"
    "  <ResourceGroup ResourceGroupName=\"G1\"/>\n"
    "</ResourceGroupConfiguration>\n";

// The consumers `leaves` under the root, and the distribution tree T1 over
// G1 giving each of them one share.
inline std::string sharedTreeConf(const std::vector<std::string> &leaves) {
    std::string hierarchy, tree;
    for (const std::string &leaf : leaves) {
        hierarchy += "<Consumer ConsumerName=\"" + leaf + "\"/>";
        tree += "    <Consumer ConsumerName=\"" + leaf +
                "\"><DistributionPolicies><SharingPolicy><Shares>1</Shares></SharingPolicy>"
                "</DistributionPolicies></Consumer>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<DistributionPolicyConfiguration "
           "xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
           "  <Version>1.2</Version>\n"
           "  <ConsumerHierarchy>" +
           hierarchy +
           "</ConsumerHierarchy>\n"
           "  <DistributionTree DistributionTreeName=\"T1\">\n"
           "    <ResourceGroupName>G1</ResourceGroupName>\n" +
           tree +
           "  </DistributionTree>\n"
           "</DistributionPolicyConfiguration>\n";
}
