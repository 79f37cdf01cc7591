<?php
// Look-alike: upload stored as an image.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
move_uploaded_file("$T/phpAbC123", "$W/wp-content/uploads/2026/12/p.jpg");
echo "BENIGN-OK\n";
