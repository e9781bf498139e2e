-- Version 0 of the service history in PostgreSQL: a database with nothing of the history in
-- it, as a service centre's first bench finds it. Something else of the centre's may be there.
CREATE TABLE centre_notes (note text NOT NULL);
INSERT INTO centre_notes (note) VALUES ('kept as it was');
