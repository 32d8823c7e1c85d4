// A small application for the text-focus tests: a window with a text field and a button,
// one of which ("text" or "button", the first argument) has the keyboard focus.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstring>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Focus Probe");
  QWidget window;
  window.setWindowTitle("Focus Probe");
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit;
  auto* button = new QPushButton("Press");
  layout->addWidget(field);
  layout->addWidget(button);
  window.resize(300, 120);
  window.show();
  window.activateWindow();
  (argc > 1 && std::strcmp(argv[1], "button") == 0 ? static_cast<QWidget*>(button) : field)->setFocus();
  return app.exec();
}
