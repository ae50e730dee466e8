#include "app/main/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/lib/setup.h"
#include "core/log.h"

namespace sonvar {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& app_id, const std::filesystem::path& data_dir) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->application_.reset(gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    auto* application = G_APPLICATION(self->application_.get());
    g_signal_connect(application, "activate", G_CALLBACK(&SingleInstance::activated), self.get());

    GError* raw_error = nullptr;
    if (g_application_register(application, nullptr, &raw_error) == FALSE) {
        const UniqueCPtr<GError, g_error_free> error{raw_error};
        log_warn(LIB_LOG_TARGET,
                 "no se pudo registrar la aplicación en el bus de sesión ({}): otra instancia de Sonvar Voice solo se "
                 "detecta por la carpeta de datos",
                 error ? error->message : "");
    } else if (g_application_get_is_remote(application) != FALSE) {
        // g_application_run on a remote instance activates the first one, sends the request out
        // and lets go of the bus, then returns at once: GApplication leaves the bus only there.
        (void)g_application_run(application, 0, nullptr);
        log_info(LIB_LOG_TARGET, "Sonvar Voice ya está abierto: se muestra su ventana y esta instancia termina");
        return nullptr;
    } else if (g_application_get_dbus_connection(application) == nullptr) {
        // Without a session bus GApplication registers all the same, as a lone instance; ask the
        // bus again for the reason.
        GError* bus_error = nullptr;
        const UniqueCPtr<GDBusConnection, g_object_unref> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error)};
        const UniqueCPtr<GError, g_error_free> error{bus_error};
        log_warn(LIB_LOG_TARGET,
                 "sin bus de sesión ({}): otra instancia de Sonvar Voice solo se detecta por la carpeta de datos",
                 error ? error->message : "no disponible");
    }

    std::error_code ignored;
    std::filesystem::create_directories(data_dir, ignored);
    const std::filesystem::path lock_path = data_dir / INSTANCE_LOCK_FILE;
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_warn(LIB_LOG_TARGET, "no se pudo abrir {} ({}); no se comprueba si hay otra instancia", lock_path.string(),
                 system_text(errno));
        return self;
    }
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            log_warn(LIB_LOG_TARGET,
                     "otra instancia de Sonvar Voice usa {} y no se la puede alcanzar por el bus de sesión; esta "
                     "instancia termina",
                     data_dir.string());
            return nullptr;
        }
        log_warn(LIB_LOG_TARGET, "no se pudo bloquear {} ({}); no se comprueba si hay otra instancia",
                 lock_path.string(), system_text(error));
        return self;
    }
    self->lock_fd_ = fd;
    return self;
}

SingleInstance::~SingleInstance() {
    if (application_) g_signal_handlers_disconnect_by_data(application_.get(), this);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::on_activate(std::function<void()> show) { show_ = std::move(show); }

void SingleInstance::activated(GApplication* /*application*/, gpointer self) {
    auto* instance = static_cast<SingleInstance*>(self);
    if (instance->show_) instance->show_();
}

}  // namespace sonvar
