// The workspace's system dialog as the portal's choosers use it (a window with a title, the
// chooser's content, and Share and Cancel), for a test desktop without the workspace, whose own
// dialog needs its look-and-feel package.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import org.kde.kirigami 2.14 as Kirigami

Kirigami.AbstractApplicationWindow {
    id: root

    title: mainText
    property string mainText: title
    property string subtitle: ""
    property string iconName: ""
    property list<Kirigami.Action> actions
    default property Item mainItem
    readonly property DialogButtonBox dialogButtonBox: buttons
    property alias standardButtons: buttons.standardButtons
    property bool acceptable: true
    property bool accepted: false
    signal accept()
    signal reject()

    width: 720
    height: 560
    visible: false

    function present() {
        show()
        raise()
        requestActivate()
    }
    onAccept: {
        accepted = true
        close()
    }
    onReject: close()
    onVisibleChanged: {
        if (!visible && !accepted) root.reject()
    }
    onMainItemChanged: {
        if (mainItem) {
            mainItem.parent = holder
            mainItem.anchors.fill = holder
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Kirigami.Units.largeSpacing
        Kirigami.Heading {
            text: root.mainText
            level: 2
        }
        Label {
            text: root.subtitle
            visible: text !== ""
        }
        Item {
            id: holder
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        DialogButtonBox {
            id: buttons
            Layout.fillWidth: true
            onAccepted: root.accept()
            onRejected: root.reject()
            onStandardButtonsChanged: root.syncOk()
        }
    }

    // Share only once something is chosen.
    function syncOk() {
        var ok = buttons.standardButton(DialogButtonBox.Ok)
        if (ok) ok.enabled = root.acceptable
    }
    onAcceptableChanged: syncOk()
    Component.onCompleted: syncOk()
}
