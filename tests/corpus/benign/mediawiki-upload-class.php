<?php
// Look-alike: a code folder named upload.
// place: includes/upload/UploadBase.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_get_contents("$W/data/pages/start.txt");
include "$W/lib/plain.php";
echo "BENIGN-OK\n";
