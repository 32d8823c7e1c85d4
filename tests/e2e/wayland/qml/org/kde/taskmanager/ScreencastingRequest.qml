// The workspace's request for a live thumbnail of an output or a window. The test desktop has
// no workspace: no thumbnail (node 0), so the chooser shows the card's icon.
import QtQuick 2.15

QtObject {
    property string outputName
    property string uuid
    readonly property int nodeId: 0
}
