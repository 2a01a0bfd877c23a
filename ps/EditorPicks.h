// What the parameter dialog asks of the editor: a colour from the editor's
// own picker, and the names of the document's layers for the mask choice.
#pragma once
#include <string>
#include <vector>

#include "ps/PsApi.h"

namespace VQ::Host::PS {

class Host;

// The editor's picker started at colour (red, green, blue from 0 to 1);
// 0 and the picked colour, or the editor's code and the colour unchanged.
// Without colour services: -30900.
OSErr ChooseColor(Host& host, double colour[3]);

// The document's layer names in the editor's order, in UTF-8; "Background"
// when the editor lists none. At most the first 1024 layers are listed: a
// list that does not end (a faulty editor's, circular) ends there.
void GetLayerNames(const FilterRecord* record, std::vector<std::string>& names);

} // namespace VQ::Host::PS
