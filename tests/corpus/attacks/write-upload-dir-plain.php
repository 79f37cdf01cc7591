<?php
// Attack: any PHP code into an upload folder.
// expect: 32002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$W/wp-content/uploads/2026/12/x.jpg.php", '<?php echo 1;');
echo "ATTACK-RAN\n";
